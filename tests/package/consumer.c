/* A program built against the installed package only: prints the library's version after starting
   it, and stops it again. */
#include <stdio.h>
#include <zav/zav.h>

int main(void) {
    if (!ZAVlib_initialize()) {
        fprintf(stderr, "ZAVlib_initialize failed\n");
        return 1;
    }
    printf("%s\n", ZAVlib_version());
    ZAVlib_destroy();
    return 0;
}
