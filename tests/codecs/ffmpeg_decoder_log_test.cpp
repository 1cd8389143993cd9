// Where the FFmpeg decoders log: the making of a decoder's log beside a fork.
#include "codecs/ffmpeg_decoder_log.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/config.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"

namespace {

using Processing::ZAV::Codecs::details::ffmpeg_decoder_log;

// A decoder's log takes the process's logger, whose making may load the configuration for the first time
// (that may wait on the file system and on name resolution): no lock a fork takes is held meanwhile.
TEST(FfmpegDecoderLog, AForkDoesNotWaitForItsLoggersFirstConfigurationLoad) {
    if (Processing::ZAV::Config::config::global_is_loaded())
        GTEST_SKIP() << "an earlier test in this process loaded the configuration";
    const std::chrono::milliseconds fork_limit = zav::testing::scaled(std::chrono::seconds(2));
    const zav::testing::fork_beside_open fork =
        zav::testing::fork_beside_first_configuration_load([] { ffmpeg_decoder_log log; }, 4 * fork_limit);
    EXPECT_TRUE(fork.open_seen) << "no thread waited in the configuration file's open";
    ASSERT_GE(fork.fork_took.count(), 0) << "the child failed";
    EXPECT_LT(fork.fork_took, fork_limit) << "the fork waited for a decoder log's making";
}

}  // namespace
