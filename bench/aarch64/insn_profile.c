/* A qemu-user TCG plugin (plugin API version 1, qemu 7.2) that splits the guest instructions executed
   between two getppid() marks by function, for scripts/profile-aarch64: where a measured call spends
   its instructions. A development tool, not part of the library.

   Every translated block gets its own counter (an inline add, as in insn_count.c); at each mark the
   plugin notes all counters, and at exit it prints "tb <address> <instructions> <executions>
   <function>" for every block that ran between the first two marks. Functions are named by the
   symbol of a block's first instruction, so code inlined into a function counts as that function's.
   Exact for one guest thread. */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t, struct qemu_plugin_tb*);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t, void*);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(qemu_plugin_id_t, unsigned int, int64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, qemu_plugin_vcpu_tb_trans_cb_t);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb*);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb*);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb*, size_t);
const char* qemu_plugin_insn_symbol(const struct qemu_plugin_insn*);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb*, enum qemu_plugin_op, void*, uint64_t);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, qemu_plugin_udata_cb_t, void*);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t, qemu_plugin_vcpu_syscall_cb_t);
void qemu_plugin_outs(const char*);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { getppid_syscall = 173 };

struct block {
    struct block* next;
    uint64_t address;
    uint64_t instructions;
    uint64_t executions;  /* the inline counter */
    uint64_t at_marks[2]; /* executions at the first two marks */
    const char* symbol;   /* qemu's copy, valid for the whole run */
};

static struct block* blocks;
static int marks;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    struct block* b = calloc(1, sizeof *b);
    if (b == NULL) return;
    b->address = qemu_plugin_tb_vaddr(tb);
    b->instructions = qemu_plugin_tb_n_insns(tb);
    b->symbol = qemu_plugin_insn_symbol(qemu_plugin_tb_get_insn(tb, 0));
    /* Translated after a mark: its executions before that mark were none. */
    b->next = blocks;
    blocks = b;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->executions, 1);
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t number, uint64_t a1, uint64_t a2, uint64_t a3,
                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    (void)id, (void)vcpu, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    if (number != getppid_syscall || marks >= 2) return;
    for (struct block* b = blocks; b != NULL; b = b->next) b->at_marks[marks] = b->executions;
    ++marks;
}

static void on_done(qemu_plugin_id_t id, void* unused) {
    (void)id, (void)unused;
    if (marks < 2) return;
    char line[512];
    for (const struct block* b = blocks; b != NULL; b = b->next) {
        const uint64_t runs = b->at_marks[1] - b->at_marks[0];
        if (runs == 0) continue;
        snprintf(line, sizeof line, "tb %" PRIx64 " %" PRIu64 " %" PRIu64 " %s\n", b->address, b->instructions, runs,
                 b->symbol != NULL ? b->symbol : "?");
        qemu_plugin_outs(line);
    }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                                               char** argv) {
    (void)info, (void)argc, (void)argv;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_atexit_cb(id, on_done, NULL);
    return 0;
}
