// The receive calls against the library's own sender in another process, as two applications meet:
// a text the source would drop on arrival for its nodes is refused by the receiver's send call (and,
// as connection metadata, not kept), a text at the bound arrives intact, and the same text sent past
// the call is dropped by the source with a line in its log.
//
// The test forks first thing, while its process has no thread of its own: the child is the sender.
// Both ends live in a network namespace of their own where one can be made.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/receive_port.h"
#include "api/send_context.h"
#include "api/send_context_sender.h"
#include "api/send_handle.h"
#include "foundation/xml_text.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

std::string repeated_piece(const std::string& piece, uint64_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (uint64_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Exactly as many nodes as a source takes from a receiver (the root and its empty elements).
std::string text_at_the_bound() {
    return "<m>" + repeated_piece("<e/>", Processing::ZAV::Plugins::Lib::max_xml_nodes - 1) + "</m>";
}
// 100,000 small elements of 21 bytes: 2 MiB, 200,001 nodes.
std::string text_past_the_bound() { return "<m>" + repeated_piece("<e>0123456789abcd</e>", 100000) + "</m>"; }
constexpr const char* connection_text = "<conn/>";
constexpr const char* last_text = "<done/>";

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The sender's side, in the child: reports which texts its application got, in order, and what its
// log says about dropped texts.
std::string run_sender(int to_parent, const std::string& log_directory) {
    // The sender's log is this test's own, written every 10 ms, given to the sender as it is made: the
    // library's own loggers follow the process-wide configuration, which an earlier test of this process
    // may have read already, before the fork (their logging then stays off whatever is set here).
    const auto log_file = make_file_logger("test", log_directory);
    const zav::api::sender_factory real = zav::api::default_sender_factory();
    zav::api::set_sender_factory([real, log_file](const zav::api::sender_create_args& args) {
        zav::api::sender_create_args with_log = args;
        with_log.log = log_file;
        return real(with_log);
    });
    zav::api::set_source_list_registration(false);
    ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    settings.name = "bound";
    ZAVlib_send_handle_t s = ZAVlib_send_create_v2(&settings, "{}");
    if (s == nullptr) return "no sender";
    const auto port = static_cast<uint16_t>(send_handle_impl_of(s)->context->sender->port());
    if (::write(to_parent, &port, sizeof port) != sizeof port) return "pipe";

    const std::string at_the_bound = text_at_the_bound();
    std::string texts;
    bool last = false;
    eventually_true(
        [&] {
            ZAVlib_metadata_frame_t m{};
            if (ZAVlib_send_capture(s, &m, 50) != ZAVlib_frame_type_metadata) return false;
            const std::string text = m.text != nullptr ? m.text : "";
            ZAVlib_send_free_metadata(s, &m);
            if (text.rfind("<zav_", 0) == 0) return false;  // the receiver's own, if any reach here
            last = text == last_text;
            texts += std::string(texts.empty() ? "" : ",") +
                     (text == at_the_bound              ? "at the bound"
                      : text == connection_text || last ? text
                                                        : "another text of " + std::to_string(text.size()) + " bytes");
            return last;
        },
        60s);
    ZAVlib_send_destroy(s);  // its server's summary lines, if any, are written now

    // The log writes in order: once this line is there, every line before it is too.
    log_file->printf(Processing::ZAV::Config::log_warning, "end of the sender");
    std::string log;
    eventually_true(
        [&] {
            log = read_file(log_file->file_path());
            return log.find("end of the sender") != std::string::npos;
        },
        10s);
    const std::string dropped = "server dropped a text from 127.0.0.1:";
    const size_t at = log.find(dropped);
    const std::string why = at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    return "texts: " + texts + "; dropped: " + std::to_string(count_of(log, dropped)) +
           (why.find("unread: more than 65536 nodes (elements, attributes and texts)") != std::string::npos
                ? " for its nodes"
                : "") +
           "; more: " + std::to_string(count_of(log, "server dropped 1 more")) +
           (log.find("end of the sender") == std::string::npos ? "; no log" : "");
}

// The receiver's side, here: what went otherwise than an application expects; empty when all went well.
std::string run_receiver(uint16_t port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
    settings.source = {"", address.c_str()};
    ZAVlib_recv_handle_t r = ZAVlib_recv_create_v4(&settings, "{}");
    if (r == nullptr) return "no receiver";
    std::string failures;
    if (!eventually_true([&] { return ZAVlib_recv_get_no_connections(r) == 1; }, 20s)) failures += "not connected; ";
    const std::string at_the_bound = text_at_the_bound(), past_the_bound = text_past_the_bound();
    const auto frame = [](const std::string& text) { return ZAVlib_metadata_frame_t{0, 0, text.c_str()}; };
    const ZAVlib_metadata_frame_t at = frame(at_the_bound), past = frame(past_the_bound);
    const ZAVlib_metadata_frame_t connection{0, 0, connection_text}, last{0, 0, last_text};
    if (!ZAVlib_recv_send_metadata(r, &at)) failures += "a text at the bound was refused; ";
    if (ZAVlib_recv_send_metadata(r, &past)) failures += "a text past the bound was taken; ";
    ZAVlib_recv_add_connection_metadata(r, &past);
    ZAVlib_recv_add_connection_metadata(r, &connection);
    // Past the exported call's check, as a receiver of another make could send it.
    if (!reinterpret_cast<zav::api::receive_port*>(r)->send_metadata(past_the_bound.c_str(), 0, false))
        failures += "the text past the bound did not leave; ";
    if (!ZAVlib_recv_send_metadata(r, &last)) failures += "the last text was refused; ";
    return failures;
}

// Forks the sender, runs the receiver here; the sender's report, then the receiver's failures.
std::string two_processes() {
    temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    int up[2];
    if (::pipe(up) != 0) return "pipe";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return "fork";
    if (pid == 0) {
        ::close(up[0]);
        std::string result;
        try {
            result = run_sender(up[1], logs.path());
        } catch (...) {
            result = "exception";
        }
        const auto n = static_cast<uint32_t>(result.size());
        (void)!::write(up[1], &n, sizeof n);
        (void)!::write(up[1], result.data(), n);
        ::_exit(0);
    }
    ::close(up[1]);
    uint16_t port = 0;
    std::string failures = "no port";
    if (read_exact(up[0], &port, sizeof port, scaled(30s))) failures = run_receiver(port);
    std::string report = "no report";
    uint32_t n = 0;
    if (read_exact(up[0], &n, sizeof n, scaled(90s)) && n < 4096) {
        report.assign(n, '\0');
        if (!read_exact(up[0], report.data(), n, scaled(10s))) report = "short report";
    }
    ::close(up[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report + (failures.empty() ? "" : " | receiver: " + failures);
}

TEST(RecvCallsProcess, ATextTheSourceWouldDropIsRefusedByTheCall) {
    if (quic_threads_run()) GTEST_SKIP() << "QUIC threads already run here; run it alone, as ctest does";
    std::string result;
    if (netns_unavailable_reason().empty()) {
        network_namespace ns("rtb");
        ASSERT_TRUE(ns.ok());
        const child_result child = ns.run([] { return two_processes(); });
        result = child.exited ? child.output : "the test's process ended abnormally";
    } else {
        result = two_processes();
    }
    EXPECT_EQ(result, "texts: at the bound,<conn/>,<done/>; dropped: 1 for its nodes; more: 0");
}

}  // namespace
}  // namespace zav::testing
