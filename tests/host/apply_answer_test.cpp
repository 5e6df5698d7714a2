// The success answer and its layer files, as the bridge script reads them.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/host_state.h"
#include "host/job_folder.h"
#include "tests/host/host_test_support.h"

namespace {

class ApplyAnswerTest : public HostTest {
  protected:
    // Makes r the host's finished job, which is what write_apply_result reads. The current
    // settings are copied first and the three arguments then override that copy, so the order
    // matters. The state is set to done last, once the result and its settings are in place.
    void publish(SeparationResult* r, double lpi, uint8_t film, uint8_t raster) {
        HostState& h = host();
        h.result = r;
        h.result_run = h.settings;
        h.result_run.lpi = lpi;
        h.result_run.film = film;
        h.result_run.raster = raster;
        h.state.store(kJobDone);
    }
};

TEST_F(ApplyAnswerTest, InkPlatesWithWarnings) {
    SeparationResult* r = fake_result(4, 2,
                                      {{1, 200, 30, 30, "PMS 186 C", 255},
                                       {2, 250, 248, 240, "White\nink", 0},
                                       {kPlateLineArt, 0, 0, 0, "Line art | black", 128}});
    r->scale = 2;
    r->film_dpi = 600;
    add_warning(r, "Low resolution");
    // Each line break character becomes one space, so "\r\n" leaves two spaces in the answer. An
    // unescaped break would split the line-based record.
    add_warning(r, "two\r\nlines");
    publish(r, 45, 0, 0);
    ASSERT_TRUE(write_apply_result(host()));
    // The name is the last field of an L line, so the "|" inside "Line art | black" can stay as it
    // is.
    EXPECT_EQ(read_file(job + "/result.txt"),
              "ok=1&W2=4&H2=2&F=2&filmDpi=600&lpi=45&film=0&raster=0\n"
              "D|" +
                  base +
                  "/Film\n"
                  "W|Low resolution\n"
                  "W|two  lines\n"
                  "L|200|30|30|L0.a|PMS 186 C\n"
                  "L|250|248|240|L1.a|White ink\n"
                  "L|0|0|0|L2.a|Line art | black\n");
    // An ink layer file is the bare coverage, one byte per film pixel: 4 x 2 gives 8 bytes.
    EXPECT_EQ(read_file(job + "/L0.a"), std::string(8, '\xff'));
    EXPECT_EQ(read_file(job + "/L1.a"), std::string(8, '\0'));
    EXPECT_EQ(read_file(job + "/L2.a"), std::string(8, '\x80'));
    EXPECT_FALSE(file_exists(job + "/result.tmp"));
}

TEST_F(ApplyAnswerTest, RasterLayerIsRgbaWithCoverageAsAlpha) {
    SeparationResult* r = fake_result(3, 2, {{kPlateRaster, 0, 0, 0, "Raster", 200}});
    // The resolution is written with at most three decimals: 1234.5678 becomes 1234.568, while the
    // 600 of the test above has none.
    r->film_dpi = 1234.5678;
    publish(r, 65.5, 1, 1);
    ASSERT_TRUE(write_apply_result(host()));
    EXPECT_EQ(read_file(job + "/result.txt"),
              "ok=1&W2=3&H2=2&F=1&filmDpi=1234.568&lpi=65.5&film=1&raster=1\n"
              "D|" +
                  base +
                  "/Film\n"
                  "R|L0.a|Raster\n");
    std::string rgba;
    // Each of the 3 x 2 pixels takes four bytes: the plate's own RGB values 10, 20, 30, then the
    // coverage 200 (0xc8) as alpha. The zero colour given for the plate itself does not appear.
    for (int i = 0; i < 6; ++i) rgba += std::string("\x0a\x14\x1e\xc8", 4);
    EXPECT_EQ(read_file(job + "/L0.a"), rgba);
}

TEST_F(ApplyAnswerTest, AFailedLayerWriteIsNoAnswer) {
    publish(fake_result(4, 2, {{1, 1, 2, 3, "a", 255}, {2, 4, 5, 6, "b", 255}}), 45, 0, 0);
    // The second layer file cannot be written (a folder that is not empty
    // holds its name): no result.txt appears and the layer file already
    // written is removed again.
    std::filesystem::create_directories(job + "/L1.a/inside");
    EXPECT_FALSE(write_apply_result(host()));
    EXPECT_FALSE(file_exists(job + "/result.txt"));
    EXPECT_FALSE(file_exists(job + "/result.tmp"));
    EXPECT_FALSE(file_exists(job + "/L0.a"));
    // Nor when the answer itself cannot be written.
    std::filesystem::remove_all(job + "/L1.a");
    // Both layers can be written this time and only the temporary answer file is blocked, so the
    // clean-up has to remove two finished layers.
    std::filesystem::create_directories(job + "/result.tmp/inside");
    EXPECT_FALSE(write_apply_result(host()));
    EXPECT_FALSE(file_exists(job + "/result.txt"));
    EXPECT_FALSE(file_exists(job + "/L0.a"));
    EXPECT_FALSE(file_exists(job + "/L1.a"));
    // Empty folders under those names are cleared and the answer goes out.
    std::filesystem::remove_all(job + "/result.tmp");
    std::filesystem::create_directory(job + "/result.tmp");
    std::filesystem::create_directory(job + "/L1.a");
    std::filesystem::create_directory(job + "/result.txt");
    EXPECT_TRUE(write_apply_result(host()));
    EXPECT_EQ(read_file(job + "/L1.a"), std::string(8, '\xff'));
    EXPECT_EQ(read_file(job + "/result.txt").substr(0, 5), "ok=1&");
}

// A full disk, made with the file-size limit: a write past it fails as on a
// full disk. No partial answer is left behind.
TEST_F(ApplyAnswerTest, AFullDiskIsNoAnswer) {
    // The run is published with raster 0, yet the second plate is still written as RGBA: the layer
    // format follows the plate's k, not the run's raster flag.
    publish(fake_result(100, 100, {{1, 1, 2, 3, "a", 255}, {kPlateRaster, 0, 0, 0, "b", 255}}), 45, 0, 0);
    struct sigaction ignore {
    }, old{};
    // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
    // with an error that the code under test can handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit was {};
    getrlimit(RLIMIT_FSIZE, &was);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    struct rlimit full = was;
    full.rlim_cur = 15000;  // the ink layer (10000 bytes) fits, the RGBA layer (40000) does not
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    // Both outcomes are stored and checked only after the limit and signal handler are restored,
    // because they affect the whole process, including anything the test framework writes to a
    // file.
    bool wrote = write_apply_result(host());
    bool cancelled = write_cancel_result(host());
    setrlimit(RLIMIT_FSIZE, &was);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(cancelled);  // the small cancel answer still fits
    EXPECT_FALSE(file_exists(job + "/L0.a"));
    EXPECT_FALSE(file_exists(job + "/L1.a"));
    EXPECT_FALSE(file_exists(job + "/result.tmp"));
    EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1\n");
}

TEST_F(ApplyAnswerTest, LeftoverLinksUnderLayerNamesAreReplaced) {
    std::string outside = root + "/outside";
    write_file(outside, "keep");
    // Writing through this link would overwrite the outside file, and opening the FIFO below for
    // writing could wait forever for a reader. Both names must be replaced by regular files.
    ASSERT_EQ(symlink(outside.c_str(), (job + "/L0.a").c_str()), 0);
    ASSERT_EQ(mkfifo((job + "/L1.a").c_str(), 0600), 0);
    publish(fake_result(4, 2, {{1, 1, 2, 3, "a", 255}, {2, 4, 5, 6, "b", 9}}), 45, 0, 0);
    ASSERT_TRUE(write_apply_result(host()));
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_EQ(read_file(job + "/L0.a"), std::string(8, '\xff'));
    EXPECT_EQ(read_file(job + "/L1.a"), std::string(8, '\x09'));
}

TEST_F(ApplyAnswerTest, AShortPlateIsNeverReadPastItsEnd) {
    SeparationResult* r = fake_result(4, 2, {{1, 1, 2, 3, "a", 255}});
    // A 4 x 2 film needs 8 coverage bytes. With a recorded length of 7 the whole answer is
    // refused; the layer is neither padded nor cut short.
    r->plates.data[0].coverage.len = 7;
    publish(r, 45, 0, 0);
    EXPECT_FALSE(write_apply_result(host()));
    EXPECT_FALSE(file_exists(job + "/result.txt"));
}

TEST_F(ApplyAnswerTest, CancelAnswerIsExactlyFourteenBytes) {
    // No result is published first: the cancel answer does not depend on a finished job.
    ASSERT_TRUE(write_cancel_result(host()));
    EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1\n");
    // The good answer is removed so that the last check shows that the failed call created none.
    std::filesystem::remove(job + "/result.txt");
    std::filesystem::create_directories(job + "/result.tmp/inside");  // a folder in the way
    EXPECT_FALSE(write_cancel_result(host()));
    EXPECT_FALSE(file_exists(job + "/result.txt"));
}

}  // namespace
