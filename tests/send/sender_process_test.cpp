// A sender in one process, receivers in another, over loopback: for each media transport the
// receivers decode the full and the proxy pictures, get the audio bytes exactly and the metadata in
// order; the receiver's tally reaches the sender's owner, which counts 0 connections once they left.
// The process forks first thing, while it has no other thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/stream_scrambling.h"
#include "recv/receiver_wrapper.h"
#include "send/connection.h"
#include "send/proxy_scaler.h"
#include "send/sender.h"
#include "tests/send/sender_fakes.h"
#include "tests/send/sender_media.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::send::sender;
using zav::reference::send::video_frame;

// Full pictures are 1280×720 UYVY, so one packed row is 2 × 1280 = 2560 bytes; the proxy checks
// expect half of each side, 640×360.
constexpr int frame_w = 1280;
constexpr int frame_h = 720;
// Three frames are sent, with timecodes 1, 2 and 3; the checks map a timecode t back to
// source_frame(t - 1) and reject anything outside 1..frames.
constexpr int frames = 3;

// The transport a row carries media on. Multicast receivers join the groups the sender announces.
enum class row { control, tcp, udp, quic, multicast };

// Maps a row to the offer its media inputs use; control and multicast both fall to offer::control,
// and multicast is handled separately wherever it differs.
offer offer_of(row r) {
    switch (r) {
        case row::tcp: return offer::tcp;
        case row::udp: return offer::udp;
        case row::quic: return offer::quic;
        default: return offer::control;
    }
}

// Sender configuration for a row: exactly one of the TCP, unicast UDP and RUDP senders is enabled
// for the media rows, none for the control row, and for multicast only the multicast sender is
// switched on.
const char* transport_config(row r) {
    if (r == row::multicast) {
        return R"({"zav.tcp.send.enable": false, "zav.unicast.send.enable": false, "zav.rudp.send.enable": false, "zav.multicast.send.enable": true})";
    }
    const offer kind = offer_of(r);
    switch (kind) {
        case offer::tcp:
            return R"({"zav.tcp.send.enable": true, "zav.unicast.send.enable": false, "zav.rudp.send.enable": false})";
        case offer::udp:
            return R"({"zav.tcp.send.enable": false, "zav.unicast.send.enable": true, "zav.rudp.send.enable": false})";
        case offer::quic:
            return R"({"zav.tcp.send.enable": false, "zav.unicast.send.enable": false, "zav.rudp.send.enable": true})";
        default:
            return R"({"zav.tcp.send.enable": false, "zav.unicast.send.enable": false, "zav.rudp.send.enable": false})";
    }
}

// Frame i uses phase 40 × i, so the three frames differ and a picture compared against the wrong
// timecode would lose PSNR.
std::vector<uint8_t> source_frame(int i) { return smooth_uyvy(frame_w, frame_h, 40 * i); }

// One channel of four float samples, sent unchanged with every frame; both receiving sides compare
// against values derived from these.
const std::vector<float> audio_samples = {0.5f, -1.0f, 0.25f, 0.0f};

// The sender's side, in the child. Returns "ok" or what went wrong.
std::string run_sender(row r, int to_parent, int from_parent) {
    const offer kind = offer_of(r);
    recording_owner owner;
    recording_publication publication;
    auto configuration = json_config(transport_config(r));
    zav::reference::send::sender_environment environment;
    environment.publication = &publication;
    // Created with port 0; the port actually used is read back through s->port() and handed to the
    // parent.
    auto s = sender::create(*configuration, test_logger(), "loop", &owner, 0, nullptr, true, false, nullptr, false,
                            environment);
    if (s == nullptr) return "no sender";
    const uint16_t port = static_cast<uint16_t>(s->port());
    // The parent reads exactly sizeof(uint16_t) bytes for the port, so both sides must keep this
    // type.
    if (::write(to_parent, &port, sizeof port) != sizeof port) return "pipe";
    char go = 0;
    if (!read_exact(from_parent, &go, 1, scaled(30s))) return "receivers did not open";

    // Both receivers connected with their media settled.
    const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
    for (;;) {
        int settled = 0;
        s->send_server()->for_each_connection([&](zav::reference::send::connection& c) {
            const auto st = c.state_snapshot();
            // A control row carries media on the control connection and a multicast row on its
            // groups, so only the unicast media rows must also have a media sender in the video
            // slot.
            const bool media = kind == offer::control || r == row::multicast || c.has_media_sender(video_slot(kind));
            if (st.video_enabled && st.video_ready && media && (!st.audio_enabled || st.audio_ready)) ++settled;
        });
        // Two connections: the full-quality receiver and the proxy receiver; sending before both
        // are ready could drop early frames and the parent would wait out its limits.
        if (settled == 2) break;
        if (std::chrono::steady_clock::now() > deadline) return "receivers did not settle";
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> picture = source_frame(i);
        video_frame f;
        // One part of packed UYVY with a stride of 2 × frame_w = 2560 bytes.
        f.parts = {{picture.data(), 2 * frame_w}};
        f.width = frame_w;
        f.height = frame_h;
        f.frame_rate_n = 60;
        f.frame_rate_d = 1;
        f.timecode = 1 + i;
        s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
        zav::reference::send::send_audio_frame a;
        a.data = audio_samples.data();
        // 16 matches 4 samples × 4 bytes of one float channel.
        a.stride_or_size = 16;
        a.samples = 4;
        a.channels = 1;
        a.sample_rate = 48000;
        a.timecode = 1 + i;
        s->send_audio(a, nullptr);
        // Texts "<m n="0"/>", "<m n="1"/>", "<m n="2"/>" with timecodes 1..3; both checks require
        // exactly this order.
        s->send_metadata(("<m n=\"" + std::to_string(i) + "\"/>").c_str(), 1 + i);
    }
    char done = 0;
    if (!read_exact(from_parent, &done, 1, scaled(60s))) return "parent did not finish";
    // The receiver's tally counts while it is connected and is taken back when it leaves.
    if (!owner.wait([&] { return std::count(owner.tally.begin(), owner.tally.end(), std::make_pair(true, false)) > 0; },
                    scaled(10s))) {
        return "no tally";
    }
    // The last reported count must be 0, which only happens after the parent closed both
    // receivers; waiting here keeps the sender alive until then.
    if (!owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == 0; }, scaled(10s))) {
        return "connections did not end";
    }
    s.reset();
    return "ok";
}

// Messages from a media input, unscrambled.
std::vector<received_message> media_messages(media_input& in, offer kind) {
    // Raw wire messages; for QUIC only messages both ended and complete are taken, under the
    // sink's mutex.
    std::vector<std::vector<uint8_t>> wires;
    if (kind == offer::quic) {
        std::lock_guard<std::mutex> lock(in.quic_sink.mutex());
        for (const auto& m : in.quic_sink.messages) {
            if (m.ended && m.complete) wires.push_back(m.bytes);
        }
    } else {
        wires = in.sink.messages();
    }
    std::vector<received_message> out;
    for (auto& wire : wires) {
        // Truncated or oversized wires are skipped instead of being parsed: a wire must hold a
        // header and exactly the header's message_bytes.
        if (wire.size() < packet_header_size) continue;
        received_message m;
        m.header = packet_header::read(wire.data());
        if (wire.size() != m.header.message_bytes()) continue;
        // The first part follows the header and is first_part_size bytes long; the rest of the
        // wire is the payload.
        m.first_part.assign(wire.begin() + packet_header_size,
                            wire.begin() + packet_header_size + m.header.first_part_size);
        m.payload.assign(wire.begin() + packet_header_size + m.header.first_part_size, wire.end());
        // Multicast copies go out as they are, once for every receiver; the others are scrambled.
        if ((m.header.version & packet_scrambled_bit) != 0 &&
            !packet_header_unscramble_parts(wire.data(), m.first_part, m.payload)) {
            // A scrambled message that fails to unscramble is dropped, so it cannot count towards
            // wait_for.
            continue;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// One receiver: its control connection and media inputs (none for the control connection).
struct remote_receiver {
    test_receiver rx;
    media_input video;
    media_input audio;
    row r = row::control;

    // Order matters: media inputs open first so their attributes can be offered, then the control
    // connection sends version, optional low quality and the enabled streams; multicast rows then
    // join the announced groups.
    bool open(row which, uint16_t port, bool proxy, bool with_audio, uint32_t id) {
        r = which;
        const offer k = offer_of(r);
        // The audio input uses id + 1, so the full receiver's 7100 becomes 7101 for audio.
        if (!video.open(k, id) || (with_audio && !audio.open(k, id + 1))) return false;
        if (!rx.connect(port)) return false;
        if (!rx.send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\" platform=\"LINUX\"/>", 1)) {
            return false;
        }
        // Asking for quality "low" is what makes this receiver get the 640×360 proxy.
        if (proxy && !rx.send_text("<zav_video quality=\"low\"/>")) return false;
        std::string offers = video.attributes(k, "video") + (with_audio ? audio.attributes(k, "audio") : "");
        // Multicast receivers offer no unicast inputs, only the multicast_v2 flags, and then learn
        // the groups from the sender's announcement.
        if (r == row::multicast) {
            offers = std::string(" video_multicast_v2=\"true\"") + (with_audio ? " audio_multicast_v2=\"true\"" : "");
        }
        if (!rx.send_text(std::string("<zav_enabled_streams video=\"true\" audio=\"") +
                          (with_audio ? "true" : "false") +
                          "\" text=\"true\" tvk_skip_block=\"true\" tvk_short_dc=\"true\"" + offers + "/>")) {
            return false;
        }
        return r != row::multicast || join(proxy, with_audio);
    }

    // Joins the announced groups: the proxy or the full-quality video, and the audio.
    bool join(bool proxy, bool with_audio) {
        // Index of the announcement among the control messages, or negative when none came within
        // the limit.
        const int i = rx.wait_for_text("<zav_multicast_v2>", scaled(std::chrono::seconds(10)));
        if (i < 0) return false;
        const std::string text = rx.messages()[static_cast<size_t>(i)].text();
        // <stream type="vmclq" address="239.255.1.2:6001" id="4000000000"/> for each stream.
        const auto attribute = [&](size_t from, const std::string& name) {
            // Returns the value between the quotes after name=", searching from the stream tag's
            // start; empty when the attribute is absent.
            const size_t at = text.find(name + "=\"", from);
            if (at == std::string::npos) return std::string();
            const size_t start = at + name.size() + 2;
            return text.substr(start, text.find('"', start) - start);
        };
        for (size_t at = text.find("<stream "); at != std::string::npos; at = text.find("<stream ", at + 1)) {
            const std::string type = attribute(at, "type");
            const std::string address = attribute(at, "address");
            const size_t colon = address.rfind(':');
            if (colon == std::string::npos) return false;
            const auto group = asio::ip::make_address(address.substr(0, colon));
            const auto port = static_cast<uint16_t>(std::stoul(address.substr(colon + 1)));
            const auto id = static_cast<uint32_t>(std::stoul(attribute(at, "id")));
            media_input* in = nullptr;
            // The proxy receiver joins only "vmclq", the full one only "vmchq"; audio "amc" is
            // joined only when asked for, and every other stream is ignored.
            if (type == (proxy ? "vmclq" : "vmchq")) in = &video;
            if (type == "amc" && with_audio) in = &audio;
            if (in == nullptr) continue;
            in->udp = ZAV_multicast::receive::receive_multicast(group, port, id, in->sink);
            if (!in->udp || in->udp->failed()) return false;
        }
        // Fails unless video, and audio when wanted, ended up with a multicast receiver.
        return video.udp != nullptr && (!with_audio || audio.udp != nullptr);
    }

    // Control rows and metadata come from the control connection; other kinds come from the
    // matching media input, parsed as UDP for multicast since joined groups feed the same sink.
    std::vector<received_message> of_kind(uint16_t packet_kind) {
        std::vector<received_message> all = rx.messages();
        if (r != row::control && packet_kind != packet_kind_metadata) {
            all = media_messages(packet_kind == packet_kind_video ? video : audio,
                                 r == row::multicast ? offer::udp : offer_of(r));
        }
        std::vector<received_message> out;
        for (auto& m : all) {
            if (m.header.kind == packet_kind) out.push_back(std::move(m));
        }
        return out;
    }

    bool wait_for(uint16_t packet_kind, size_t n, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls every 5 ms, re-parsing everything received so far each time.
        while (of_kind(packet_kind).size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// Appends what plus "; " to a local named failures; what must be a string literal, as it is joined
// by literal concatenation.
#define ROW_CHECK(condition, what)               \
    do {                                         \
        if (!(condition)) failures += what "; "; \
    } while (0)

// What the receivers got, checked; empty when everything arrived as sent.
std::string check_received(remote_receiver& full, remote_receiver& proxy) {
    std::string failures;
    for (const auto& m : full.of_kind(packet_kind_video)) {
        const video_first_part f = video_fields(m);
        if (f.width != frame_w || f.height != frame_h || f.timecode < 1 || f.timecode > frames)
            return "full picture header";
        // Output class 0 without alpha fills only plane0 with packed UYVY rows of 2 × width bytes,
        // matching source_frame's layout.
        const decoded_picture d = decode_tervik(m, 0, false);
        ROW_CHECK(d.ok, "full picture decode");
        const std::vector<uint8_t> expected = source_frame(static_cast<int>(f.timecode - 1));
        // The PSNR is computed only when decoding worked, so one failure is not reported twice.
        ROW_CHECK(!d.ok || psnr8(d.plane0.data(), expected.data(), expected.size()) > 38.0, "full picture PSNR");
    }
    for (const auto& m : proxy.of_kind(packet_kind_video)) {
        const video_first_part f = video_fields(m);
        if (f.width != 640 || f.height != 360 || f.timecode < 1 || f.timecode > frames) return "proxy header";
        const decoded_picture d = decode_tervik(m, 0, false);
        ROW_CHECK(d.ok, "proxy decode");
        const std::vector<uint8_t> source = source_frame(static_cast<int>(f.timecode - 1));
        // 2 × 640 × 360 = 460800 bytes: the source downscaled the same way the sender makes its
        // proxy.
        std::vector<uint8_t> expected(2 * 640 * 360);
        zav::reference::send::downscale_uyvy(source.data(), 2 * frame_w, frame_w, frame_h, expected.data(), 2 * 640,
                                             640, 360);
        ROW_CHECK(!d.ok || psnr8(d.plane0.data(), expected.data(), expected.size()) > 36.0, "proxy PSNR");
    }
    // Every audio payload must equal this exact byte run.
    const std::vector<uint8_t> fowt = {0, 0, 0x80, 0x3F, 0x00, 0x40, 0x02, 0x80, 0x00, 0x20, 0x00, 0x00};
    for (const auto& m : full.of_kind(packet_kind_audio)) ROW_CHECK(m.payload == fowt, "audio bytes");
    std::vector<std::string> texts;
    for (const auto& m : full.of_kind(packet_kind_metadata)) {
        // The control connection carries other XML too; only texts starting with "<m " are kept.
        if (m.text().rfind("<m ", 0) == 0) texts.push_back(m.text());
    }
    ROW_CHECK(texts == (std::vector<std::string>{"<m n=\"0\"/>", "<m n=\"1\"/>", "<m n=\"2\"/>"}), "metadata order");
    return failures;
}

// The library's own receiver handles (full quality and lowest bandwidth) opened by address; frames
// captured as the application would. Empty when everything arrived as sent.
class no_sources : public zav::reference::recv::source_finder {
public:
    bool find_source(const std::string&, finder_source&) override { return false; }
    std::vector<finder_source> get_current_sources() override { return {}; }
    // Short naps, so a stop is seen soon without a wake.
    bool wait_for_change(int64_t timeout_ms, const std::atomic<bool>&) override {
        // Sleeps at most 20 ms: 1000 ms requested still returns after 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeout_ms, 20)));
        return false;
    }
    void wake_waiters() override {}
};

struct captured {
    // Only pictures reported as UYVY are stored, but width and height come from the last video
    // frame of any format.
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> pictures;  // timecode, packed UYVY rows
    int width = 0, height = 0;
    // One vector of samples for each single-channel planar float audio frame.
    std::vector<std::vector<float>> audio;
    std::vector<std::string> texts;
};

// Captures until want pictures (and, with audio, want audio frames and texts) arrived.
bool capture_from(zav::reference::recv::receiver_wrapper& w, captured& c, size_t want, bool with_audio,
                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto done = [&] {
        return c.pictures.size() >= want && (!with_audio || (c.audio.size() >= want && c.texts.size() >= want));
    };
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ZAVlib_video_frame_v2_t v{};
        ZAVlib_audio_frame_v3_t a{};
        ZAVlib_metadata_frame_t m{};
        switch (w.capture_v3(&v, &a, &m, 50)) {
            case ZAVlib_frame_type_video: {
                c.width = v.width;
                c.height = v.height;
                // The library's stride may exceed 2 × width, so rows are copied one by one into
                // packed rows the checks can compare directly.
                std::vector<uint8_t> rows(static_cast<size_t>(2 * v.width) * v.height);
                for (int r = 0; r < v.height; ++r) {
                    std::memcpy(&rows[static_cast<size_t>(r) * 2 * v.width],
                                v.data + static_cast<ptrdiff_t>(r) * v.stride_bytes, static_cast<size_t>(2 * v.width));
                }
                if (v.fourcc_code == ZAVlib_fourcc_UYVY) c.pictures.emplace_back(v.timecode, std::move(rows));
                // Every captured frame is freed after copying, whether or not it was kept.
                w.free_video_v2(&v, false);
                break;
            }
            case ZAVlib_frame_type_audio: {
                // Only planar float frames of one channel are kept; anything else is freed and not
                // counted.
                if (a.fourcc_code == ZAVlib_fourcc_FLTp && a.channels == 1) {
                    const auto* f = reinterpret_cast<const float*>(a.data);
                    c.audio.emplace_back(f, f + a.samples);
                }
                w.free_audio_v3(&a, false);
                break;
            }
            case ZAVlib_frame_type_metadata: {
                // Only "<m " texts count, as in check_received.
                if (m.text != nullptr && std::strncmp(m.text, "<m ", 3) == 0) c.texts.emplace_back(m.text);
                w.free_metadata(&m);
                break;
            }
            default: break;
        }
    }
    return true;
}

// Like check_received, but on frames as the library delivers them; size or timecode mismatches
// return at once.
std::string check_captured(const captured& full, const captured& proxy) {
    std::string failures;
    if (full.width != frame_w || full.height != frame_h) return "full picture size";
    for (const auto& [timecode, rows] : full.pictures) {
        if (timecode < 1 || timecode > frames) return "full picture timecode";
        const std::vector<uint8_t> expected = source_frame(static_cast<int>(timecode - 1));
        ROW_CHECK(psnr8(rows.data(), expected.data(), expected.size()) > 38.0, "full picture PSNR");
    }
    if (proxy.width != 640 || proxy.height != 360) return "proxy size";
    for (const auto& [timecode, rows] : proxy.pictures) {
        if (timecode < 1 || timecode > frames) return "proxy timecode";
        const std::vector<uint8_t> source = source_frame(static_cast<int>(timecode - 1));
        std::vector<uint8_t> expected(2 * 640 * 360);
        zav::reference::send::downscale_uyvy(source.data(), 2 * frame_w, frame_w, frame_h, expected.data(), 2 * 640,
                                             640, 360);
        ROW_CHECK(psnr8(rows.data(), expected.data(), expected.size()) > 36.0, "proxy PSNR");
    }
    // The 16-bit values scaled back by the channel's peak.
    for (const auto& samples : full.audio) {
        ROW_CHECK(samples.size() == 4, "audio length");
        if (samples.size() != 4) continue;
        // The samples 0.5, -1.0, 0.25 and 0.0 come back as 16384, -32766, 8192 and 0 over 32767,
        // each within 1e-6.
        const float expected[4] = {16384.0f / 32767.0f, -32766.0f / 32767.0f, 8192.0f / 32767.0f, 0.0f};
        for (int i = 0; i < 4; ++i) ROW_CHECK(std::fabs(samples[i] - expected[i]) < 1e-6f, "audio values");
    }
    ROW_CHECK(full.texts == (std::vector<std::string>{"<m n=\"0\"/>", "<m n=\"1\"/>", "<m n=\"2\"/>"}),
              "metadata order");
    return failures;
}

// The receiving side with the library's receiver handles; tells the sender to go and to finish.
std::string receive_natively(uint16_t port, int to_sender) {
    // Receivers use the media transports over loopback only when told to.
    const char* json =
        R"({"zav.tcp.recv.loopback": true, "zav.unicast.recv.loopback": true, "zav.rudp.recv.loopback": true})";
    std::string failures;
    zav::reference::recv::capture_settings settings;
    // Format 0 is UYVY with no alpha, matching source_frame.
    settings.video_format = 0;  // UYVY
    settings.video_format_alpha = 0;
    zav::reference::recv::capture_settings lowest = settings;
    // The second handle asks for the lowest bandwidth, which should give the 640×360 proxy.
    lowest.lowest_bandwidth = true;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // The source carries the loopback address and port taken from the child.
    const ZAVlib_source_t source{"LOOP (loop)", address.c_str()};
    captured full, proxy;
    {
        zav::reference::recv::receiver_wrapper full_handle(&source, nullptr, json, settings,
                                                           std::make_unique<no_sources>());
        zav::reference::recv::receiver_wrapper proxy_handle(&source, nullptr, json, lowest,
                                                            std::make_unique<no_sources>());
        const char go = 'g';
        (void)!::write(to_sender, &go, 1);
        // The proxy is captured only after the full handle got everything; a failed full capture
        // skips it.
        const bool arrived = capture_from(full_handle, full, frames, true, scaled(30s)) &&
                             capture_from(proxy_handle, proxy, frames, false, scaled(30s));
        if (!arrived) {
            failures += "frames did not arrive (full video " + std::to_string(full.pictures.size()) + ", audio " +
                        std::to_string(full.audio.size()) + ", texts " + std::to_string(full.texts.size()) +
                        ", proxy video " + std::to_string(proxy.pictures.size()) + "); ";
        } else {
            failures += check_captured(full, proxy);
        }
        // Marks the full handle on program and not on preview, the pair the child waits for.
        full_handle.set_tally(true, false);
        // The tally goes out with the next control message the receiver writes; give it a moment to
        // leave before the handles close.
        std::this_thread::sleep_for(scaled(100ms));
        // 'd' is written before the handles leave scope; their destruction closes the connections
        // the child then waits to see counted as 0.
        const char done = 'd';
        (void)!::write(to_sender, &done, 1);
    }
    return failures;
}

// Runs one row: the sender in a forked child, the receivers here. Empty when it passed.
std::string loopback_row(row r, bool native) {
    // up carries the port and then the result from child to parent; down carries 'g' and 'd' from
    // parent to child.
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return "pipe";
    // Flushing before fork keeps buffered output from being written twice, by both processes.
    std::fflush(nullptr);
    // The child runs the sender and leaves with _exit, so the parent's atexit handlers and static
    // destructors do not run in it.
    const pid_t pid = ::fork();
    if (pid < 0) return "fork";
    if (pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        std::string result;
        try {
            result = run_sender(r, up[1], down[0]);
        } catch (...) {
            result = "exception";
        }
        // The result is framed as a uint32_t length then the bytes; the parent rejects lengths of
        // 4096 or more.
        const uint32_t n = static_cast<uint32_t>(result.size());
        (void)!::write(up[1], &n, sizeof n);
        (void)!::write(up[1], result.data(), n);
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    // Closing down[1] first gives a child still reading that pipe end of file instead of its full
    // wait; then the result is read and the child reaped.
    const auto finish = [&] {
        ::close(down[1]);
        std::string result = "no result";
        uint32_t n = 0;
        if (read_exact(up[0], &n, sizeof n, scaled(60s)) && n < 4096) {
            result.assign(n, '\0');
            if (!read_exact(up[0], result.data(), n, scaled(10s))) result = "short result";
        }
        ::close(up[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return result;
    };

    uint16_t port = 0;
    // Even without a port the child is finished and reaped, and its own result is added to the
    // message.
    if (!read_exact(up[0], &port, sizeof port, scaled(30s))) return "no port: " + finish();
    std::string failures;
    if (native) {
        failures += receive_natively(port, down[1]);
    } else {
        remote_receiver full, proxy;
        // The full receiver gets full quality with audio (ids 7100, 7101); the proxy receiver gets
        // low quality without audio (id 7200).
        const bool opened = full.open(r, port, false, true, 7100) && proxy.open(r, port, true, false, 7200);
        ROW_CHECK(opened, "receivers did not open");
        // 'g' is written even when opening failed, so the child goes on and reports its own
        // failure.
        const char go = 'g';
        (void)!::write(down[1], &go, 1);
        const bool arrived = opened && full.wait_for(packet_kind_video, frames, scaled(30s)) &&
                             proxy.wait_for(packet_kind_video, frames, scaled(30s)) &&
                             full.wait_for(packet_kind_audio, frames, scaled(30s)) &&
                             full.rx.wait_for_text("<m n=\"2\"/>", scaled(30s)) >= 0;
        if (!arrived) {
            failures += "frames did not arrive (full video " + std::to_string(full.of_kind(packet_kind_video).size()) +
                        ", proxy video " + std::to_string(proxy.of_kind(packet_kind_video).size()) + ", audio " +
                        std::to_string(full.of_kind(packet_kind_audio).size()) + "); ";
        }
        if (arrived) failures += check_received(full, proxy);
        // The tally is sent before 'd' so the child's owner can see it before the connections
        // close.
        full.rx.send_text("<zav_tally on_program=\"true\" on_preview=\"false\"/>");
        const char done = 'd';
        (void)!::write(down[1], &done, 1);
        // Closing both connections lets the child's owner report a count of 0.
        full.rx.close();
        proxy.rx.close();
    }
    const std::string sender_result = finish();
    if (sender_result != "ok") failures += "sender: " + sender_result;
    return failures;
}

// A row in a network namespace of its own where one can be made. On the shared loopback a receiver of
// another test (or another run) that reconnects to the port its own sender left would find this sender,
// which counts every port from the same one, and stay as a connection that never ends.
std::string isolated_row(row r, bool native) {
    // Without namespace support the row runs on the shared loopback directly.
    if (!netns_unavailable_reason().empty()) return loopback_row(r, native);
    network_namespace ns("slo");
    if (!ns.ok()) return "no network namespace";
    // The row runs in a child inside the namespace; its returned string comes back as the output.
    const child_result result = ns.run([r, native] { return loopback_row(r, native); });
    return result.exited ? result.output : "the row's process ended abnormally";
}

class SenderLoopback : public ::testing::TestWithParam<row> {};

// Each row forks first, before this process has threads of its own (ctest runs every test in a
// process of its own); after another test started the QUIC library, the fork cannot be made safely.
#define ZAV_REQUIRE_FRESH_PROCESS()                                                                           \
    do {                                                                                                      \
        if (quic_threads_run()) GTEST_SKIP() << "QUIC threads already run here; run it alone, as ctest does"; \
    } while (0)

TEST_P(SenderLoopback, FramesTallyAndConnections) {
    ZAV_REQUIRE_FRESH_PROCESS();
    const row r = GetParam();
    // Unicast and control rows go through isolated_row; multicast needs the interface set up
    // below.
    if (r != row::multicast) {
        EXPECT_EQ(isolated_row(r, false), "");
        return;
    }
    // Multicast stays inside a namespace of its own. A link gives it an interface, so the multicast
    // senders open as on a real network; the groups are routed to its loopback.
    ZAV_REQUIRE_NETNS();
    network_namespace ns("smc");
    network_namespace peer("smp");
    ASSERT_TRUE(ns.ok() && peer.ok());
    ASSERT_TRUE(connect_veth(ns, "10.9.9.1/24", peer, "10.9.9.2/24"));
    ASSERT_TRUE(ns.ip("route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    const child_result result = ns.run([] { return loopback_row(row::multicast, false); });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.output, "");
}

// Test names for each row; the default case names the control row.
INSTANTIATE_TEST_SUITE_P(Transports, SenderLoopback,
                         ::testing::Values(row::control, row::tcp, row::udp, row::quic, row::multicast),
                         [](const ::testing::TestParamInfo<row>& info) {
                             switch (info.param) {
                                 case row::tcp: return std::string("MultiTcp");
                                 case row::udp: return std::string("UdpUnicast");
                                 case row::quic: return std::string("Quic");
                                 case row::multicast: return std::string("Multicast");
                                 default: return std::string("ControlConnection");
                             }
                         });

// The same rows against the library's own receiver.
class SenderToReceiver : public ::testing::TestWithParam<row> {};

TEST_P(SenderToReceiver, FramesTallyAndConnections) {
    ZAV_REQUIRE_FRESH_PROCESS();
    EXPECT_EQ(isolated_row(GetParam(), true), "");
}

// Multicast is not run against the library's own receiver; only the four other rows are
// instantiated.
INSTANTIATE_TEST_SUITE_P(Transports, SenderToReceiver, ::testing::Values(row::control, row::tcp, row::udp, row::quic),
                         [](const ::testing::TestParamInfo<row>& info) {
                             switch (info.param) {
                                 case row::tcp: return std::string("MultiTcp");
                                 case row::udp: return std::string("UdpUnicast");
                                 case row::quic: return std::string("Quic");
                                 default: return std::string("ControlConnection");
                             }
                         });

}  // namespace
}  // namespace zav::testing
