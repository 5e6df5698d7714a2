// The job-folder protocol as the bridge script sees it, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "host/host_state.h"
#include "host/job_folder.h"
#include "host/platform/portable_io.h"
#include "host/text_fields.h"
#include "tests/host/host_test_support.h"

namespace {

constexpr char kCancel[] = "ok=0&cancel=1\n";

class JobFolderTest : public HostTest {
  protected:
    bool poll() {
        std::lock_guard<std::mutex> lock(job_lock);
        return poll_job(host());
    }
};

TEST_F(JobFolderTest, InitCreatesFoldersAndHostDefaults) {
    EXPECT_TRUE(std::filesystem::is_directory(job));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/Film"));
    EXPECT_EQ(host().settings.inks, 12);
    EXPECT_EQ(host().settings.eff, 2);
    EXPECT_EQ(std::string(host().film_dir), base + "/Film");
    EXPECT_FALSE(poll());  // no job.txt: nothing happens
    EXPECT_FALSE(file_exists(job + "/result.txt"));
}

TEST_F(JobFolderTest, TakesAJobWithItsPixelsNameAndStamp) {
    std::string px = rgba_pattern(4, 2);
    write_job(job, "w=4&h=2&v=1.1&tool=inkra&bridge=1&cm=30.5", px, "Logo\r\nmore text");
    ASSERT_TRUE(poll());
    HostState& h = host();
    EXPECT_TRUE(h.job_held);
    EXPECT_EQ(h.job_w, 4);
    EXPECT_EQ(h.job_h, 2);
    ASSERT_EQ(h.job_pixels.len, 32);
    EXPECT_EQ(std::memcmp(h.job_pixels.data, px.data(), 32), 0);
    EXPECT_STREQ(h.job_name, "Logo");
    EXPECT_DOUBLE_EQ(h.acm, 30.5);
    EXPECT_DOUBLE_EQ(h.settings.cm, 30.5);
    EXPECT_EQ(h.preview_w, 4);
    EXPECT_EQ(h.preview_h, 2);
    EXPECT_FALSE(file_exists(job + "/job.txt"));
    EXPECT_EQ(read_file(job + "/taken.txt"), "w=4&h=2&v=1.1&tool=inkra&bridge=1&cm=30.5");
    EXPECT_FALSE(file_exists(job + "/result.txt"));
    std::string stamp = read_file(base + "/.connected");
    ASSERT_FALSE(stamp.empty());
    EXPECT_LE(std::labs(std::stol(stamp) - static_cast<long>(time(nullptr))), 2);
    EXPECT_EQ(stamp.find('\n'), std::string::npos);
    // A held job is not polled again.
    write_job(job, "w=4&h=2", px);
    EXPECT_FALSE(poll());
    EXPECT_TRUE(file_exists(job + "/job.txt"));
}

// Name, request text, bytes of source.rgba, whether the job is taken.
struct RequestCase {
    const char* name;
    const char* request;
    int source_bytes;
    bool taken;
};

// Test output names the case, not its bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class JobRequestTest : public JobFolderTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(JobRequestTest, TakesOrRefusesWithTheCancelAnswer) {
    const RequestCase& c = GetParam();
    write_job(job, c.request, rgba_pattern(4, 2).substr(0, static_cast<size_t>(c.source_bytes)));
    EXPECT_EQ(poll(), c.taken);
    EXPECT_EQ(host().job_held, c.taken ? 1 : 0);
    EXPECT_TRUE(file_exists(job + "/taken.txt"));  // left as the bridge's sign of the claim
    if (c.taken) {
        EXPECT_FALSE(file_exists(job + "/result.txt"));
    } else {
        EXPECT_EQ(read_file(job + "/result.txt"), kCancel);
        EXPECT_FALSE(file_exists(job + "/result.tmp"));
        EXPECT_EQ(host().job_pixels.len, 0);
        EXPECT_EQ(host().job_pixels.data, nullptr);
    }
}

const RequestCase kRequests[] = {
    {"ExactSize", "w=4&h=2&tool=inkra", 32, true},
    {"OneByteShort", "w=4&h=2&tool=inkra", 31, false},
    {"EmptySource", "w=4&h=2&tool=inkra", 0, false},
    {"NoToolAndExtraBytesNotRead", "w=4&h=2", 40, true},
    {"CrLfAfterTheTool", "w=4&h=2&tool=inkra\r\n", 32, true},
    {"OtherToolAsFirstKey", "tool=inkra2&w=4&h=2", 32, false},
    {"SecondToolKeyOtherTool", "w=4&tool=inkra&h=2&tool=paint", 32, false},
    {"XtoolIsNotTheToolKey", "w=4&h=2&xtool=paint", 32, true},
    {"FractionsCutOff", "w=4.9&h=2.5&tool=inkra", 32, true},
    {"WidthMissing", "h=2&tool=inkra", 32, false},
    {"WidthZero", "w=0&h=2", 32, false},
    {"WidthNegative", "w=-4&h=2", 32, false},
    {"WidthNotANumber", "w=x&h=2", 32, false},
    {"AboveThePixelBound", "w=20001&h=20000", 32, false},
};

INSTANTIATE_TEST_SUITE_P(Requests, JobRequestTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& i) {
                             return std::string(i.param.name);
                         });

// Every answer to a request carries its identity back at the end of the
// first line; a request without a well-formed one gets the plain answer.
TEST_F(JobFolderTest, AnswersCarryTheRequestsIdentity) {
    const std::string id64(64, 'a');
    struct {
        std::string id_field;
        std::string echoed;
    } cases[] = {
        {"&id=k3x9Q-_7", "&id=k3x9Q-_7"},
        {"&id=q1&id=q2", "&id=q1"},
        {"&xid=zz&id=q1", "&id=q1"},
        {"&id=ab\r\n", "&id=ab"},
        {"&id=" + id64, "&id=" + id64},
        {"&id=" + id64 + "b", ""},  // too long
        {"&id=", ""},
        {"&id=a b", ""},
        {"&id=a%26b", ""},
        {"&id=a|b", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id_field);
        // Refused by the tool check: the cancel answer at once.
        write_job(job, "w=4&h=2&tool=paint" + c.id_field, rgba_pattern(4, 2));
        EXPECT_FALSE(poll());
        EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1" + c.echoed + "\n");
        // Taken and later cancelled.
        write_job(job, "w=4&h=2" + c.id_field, rgba_pattern(4, 2));
        ASSERT_TRUE(poll());
        {
            std::lock_guard<std::mutex> lock(job_lock);
            EXPECT_TRUE(write_cancel_result(host()));
            host().job_held = 0;
        }
        EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1" + c.echoed + "\n");
        // An orphaned claim at start-up.
        write_file(job + "/taken.txt", "w=4&h=2" + c.id_field);
        job_folder_init(host(), base.c_str());
        EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1" + c.echoed + "\n");
    }
    // The success answer: after the header's last field.
    write_job(job, "w=4&h=2&id=job7", rgba_pattern(4, 2));
    ASSERT_TRUE(poll());
    HostState& h = host();
    h.result = fake_result(4, 2, {{1, 1, 2, 3, "Ink", 255}});
    h.result->film_dpi = 300;
    h.result_run = h.settings;
    h.state.store(kJobDone);
    ASSERT_TRUE(write_apply_result(host()));
    std::string answer = read_file(job + "/result.txt");
    EXPECT_EQ(answer.substr(0, answer.find('\n')),
              "ok=1&W2=4&H2=2&F=1&filmDpi=300&lpi=45&film=0&raster=0&id=job7");
}

// What the log says about a refused request: what was refused and why.
TEST_F(JobFolderTest, RefusalsAreLoggedWithTheirReason) {
    struct {
        const char* request;
        int source_bytes;
        std::string line;
    } cases[] = {
        {"w=20001&h=20000", 32, "job ditolak: ukuran gambar 20001 x 20000 (lebih dari 400000000 piksel)"},
        {"w=0&h=2", 32, "job ditolak: ukuran gambar 0 x 2 (ukuran w/h tidak ada atau di bawah 1)"},
        {"w=4&h=2", 31, "job: gagal membaca sumber " + job + "/source.rgba (lebih pendek dari w*h*4 byte)"},
        {"w=4&h=2", -1,
         "job: gagal membaca sumber " + job + "/source.rgba (tidak ada atau bukan file biasa)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        write_job(job, c.request, rgba_pattern(4, 2).substr(0, c.source_bytes < 0 ? 0 : c.source_bytes));
        if (c.source_bytes < 0) std::filesystem::remove(job + "/source.rgba");
        EXPECT_FALSE(poll());
        std::string log = read_file(app_data_dir() + "/ZELVANE.log");
        EXPECT_NE(log.find("] " + c.line + "\n"), std::string::npos)
            << log.substr(log.size() > 400 ? log.size() - 400 : 0);
    }
}

// Entries under the host's own names that are not files: an empty folder is
// cleared so that the next job works; one that cannot go is logged.
TEST_F(JobFolderTest, FoldersUnderTheHostsNamesAreClearedOrReported) {
    std::filesystem::create_directory(job + "/taken.txt");
    std::filesystem::create_directory(job + "/result.txt");
    write_job(job, "w=4&h=2&tool=paint", rgba_pattern(4, 2));
    EXPECT_FALSE(poll());  // claimed, then refused with the cancel answer
    EXPECT_EQ(read_file(job + "/taken.txt"), "w=4&h=2&tool=paint");
    EXPECT_EQ(read_file(job + "/result.txt"), kCancel);
    std::filesystem::remove(job + "/taken.txt");
    std::filesystem::remove(job + "/result.txt");

    // Not empty: the job stays where it is, and the log says what is in the way.
    std::filesystem::create_directories(job + "/taken.txt/inside");
    write_job(job, "w=4&h=2", rgba_pattern(4, 2));
    EXPECT_FALSE(poll());
    EXPECT_FALSE(poll());
    EXPECT_TRUE(file_exists(job + "/job.txt"));
    std::string log = read_file(app_data_dir() + "/ZELVANE.log");
    std::string line = "] job: entri yang menghalangi tidak dapat dihapus: " + job + "/taken.txt\n";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once, not on every tick";
    std::filesystem::remove_all(job + "/taken.txt");
    EXPECT_TRUE(poll());

    std::filesystem::create_directories(job + "/result.txt/inside");
    {
        std::lock_guard<std::mutex> lock(job_lock);
        EXPECT_FALSE(write_cancel_result(host()));
    }
    EXPECT_FALSE(file_exists(job + "/result.tmp"));
}

// A job folder (or base folder) that is a symbolic link is refused, at
// start-up and when it appears later: nothing is read or written through it.
TEST_F(JobFolderTest, AFolderThatIsALinkIsRefused) {
    std::string elsewhere = root + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    write_job(elsewhere, "w=4&h=2", rgba_pattern(4, 2));
    write_file(elsewhere + "/taken.txt", "w=4&h=2");  // would be an orphan to cancel
    std::filesystem::remove_all(job);
    ASSERT_EQ(symlink(elsewhere.c_str(), job.c_str()), 0);
    job_folder_init(host(), base.c_str());
    EXPECT_FALSE(poll());
    EXPECT_FALSE(poll());
    EXPECT_TRUE(file_exists(elsewhere + "/job.txt"));
    EXPECT_TRUE(file_exists(elsewhere + "/taken.txt"));
    EXPECT_FALSE(file_exists(elsewhere + "/result.txt"));
    std::string log = read_file(app_data_dir() + "/ZELVANE.log");
    std::string line = "] folder job tidak dapat dipakai: " + job + "\n";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once, not on every tick";

    // A real folder in its place is taken up by the next poll.
    std::filesystem::remove(job);
    std::filesystem::create_directory(job);
    write_job(job, "w=4&h=2", rgba_pattern(4, 2));
    EXPECT_TRUE(poll());
    EXPECT_EQ(std::string(host().film_dir), base + "/Film");

    // Swapped in while the host runs: the poll and the answers refuse it.
    host_state_reset(host());
    job_folder_init(host(), base.c_str());
    ASSERT_STREQ(host().job_dir, job.c_str());
    std::filesystem::remove_all(job);
    ASSERT_EQ(symlink(elsewhere.c_str(), job.c_str()), 0);
    EXPECT_FALSE(poll());
    EXPECT_TRUE(file_exists(elsewhere + "/job.txt"));
    {
        std::lock_guard<std::mutex> lock(job_lock);
        EXPECT_FALSE(write_cancel_result(host()));
    }
    EXPECT_FALSE(file_exists(elsewhere + "/result.txt"));

    // The base folder as a link: the same.
    std::filesystem::remove(job);
    std::string other_base = root + "/other-base";
    std::filesystem::rename(base, other_base);
    ASSERT_EQ(symlink(other_base.c_str(), base.c_str()), 0);
    std::filesystem::create_directory(other_base + "/job");
    write_job(other_base + "/job", "w=4&h=2", rgba_pattern(4, 2));
    job_folder_init(host(), base.c_str());
    EXPECT_FALSE(poll());
    EXPECT_TRUE(file_exists(other_base + "/job/job.txt"));
}

// A desktop that does not exist yet at the start: nothing is made in its
// place (its parent may be a drive that is not there yet), and once the
// bridge script has made ZELVANE/job the next poll takes the job.
TEST_F(JobFolderTest, ADesktopThatAppearsLaterIsUsed) {
    const std::string desk = root + "/later/Desktop";
    const std::string late_job = desk + "/ZELVANE/job";
    job_folder_init(host(), (desk + "/ZELVANE").c_str());
    EXPECT_FALSE(poll());
    EXPECT_FALSE(file_exists(root + "/later"));
    std::filesystem::create_directories(late_job);
    write_job(late_job, "w=4&h=2&tool=inkra", rgba_pattern(4, 2));
    EXPECT_TRUE(poll());
    EXPECT_TRUE(host().job_held);
    EXPECT_TRUE(std::filesystem::is_directory(desk + "/ZELVANE/Film"));
    EXPECT_EQ(std::string(host().film_dir), desk + "/ZELVANE/Film");
    EXPECT_TRUE(file_exists(late_job + "/alive.txt"));
    EXPECT_TRUE(file_exists(desk + "/ZELVANE/.connected"));
}

TEST_F(JobFolderTest, PixelBoundIsCheckedBeforeTheFileOrAnyAllocation) {
    // A sparse file that really holds 20001 * 20000 * 4 bytes is still refused.
    write_job(job, "w=20001&h=20000", "");
    ASSERT_EQ(truncate((job + "/source.rgba").c_str(), 20001LL * 20000 * 4), 0);
    EXPECT_FALSE(poll());
    EXPECT_EQ(read_file(job + "/result.txt"), kCancel);
    EXPECT_EQ(host().job_pixels.cap, 0);
    // A promised size that the file does not hold is refused before the
    // allocation (20000 * 20000 * 4 bytes would be 1.6 GB).
    write_job(job, "w=20000&h=20000", rgba_pattern(4, 2));
    EXPECT_FALSE(poll());
    EXPECT_EQ(host().job_pixels.cap, 0);
}

TEST_F(JobFolderTest, PrintWidthRoundsToATenthWithinRange) {
    struct {
        const char* cm;
        double acm;
    } cases[] = {{"4.9", 0},      {"60.1", 0}, {"30.04", 30.0}, {"30.05", 30.1},
                 {"59.95", 60.0}, {"5", 5},    {"60", 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cm);
        {
            std::lock_guard<std::mutex> lock(job_lock);
            host().job_held = 0;
            host().settings.cm = 30.0;
        }
        write_job(job, std::string("w=4&h=2&cm=") + c.cm, rgba_pattern(4, 2));
        ASSERT_TRUE(poll());
        EXPECT_DOUBLE_EQ(host().acm, c.acm);
        EXPECT_DOUBLE_EQ(host().settings.cm, c.acm > 0 ? c.acm : 30.0);
    }
}

TEST_F(JobFolderTest, PreviewIsNearestNeighbourAtMost1600) {
    struct {
        int w, h, pw, ph;
    } cases[] = {{3000, 1000, 1600, 533}, {1, 5000, 1, 1600}, {1600, 2, 1600, 2}, {5000, 1, 1600, 1}};
    HostState& h = host();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        h.job_w = c.w;
        h.job_h = c.h;
        grow_resize(h.job_pixels, c.w * c.h * 4);
        for (int32_t i = 0; i < c.w * c.h; ++i) std::memcpy(h.job_pixels.data + i * 4, &i, 4);
        make_preview(host());
        ASSERT_EQ(h.preview_w, c.pw);
        ASSERT_EQ(h.preview_h, c.ph);
        ASSERT_EQ(h.preview.len, c.pw * c.ph * 4);
        // Pixel (x, y) comes from source (x * w / pw, y * h / ph).
        int x = c.pw - 1, y = c.ph - 1;
        int32_t got;
        std::memcpy(&got, h.preview.data + (static_cast<int64_t>(y) * c.pw + x) * 4, 4);
        EXPECT_EQ(got, (static_cast<int64_t>(y) * c.h / c.ph) * c.w + static_cast<int64_t>(x) * c.w / c.pw);
    }
}

int64_t g_fake_now = 0;
int64_t fake_clock() { return g_fake_now; }

// A claim found at the start is cancelled unless its heartbeat is live (the
// bridge script's rule): then another process still holds it, and its claim
// and files stay as they are.
TEST_F(JobFolderTest, OrphanedClaimIsCancelledAtStartUnlessItsHeartbeatIsLive) {
    g_fake_now = 1700000000;
    pio_set_clock64(fake_clock);
    struct {
        const char* alive;  // null: no alive.txt
        bool cancelled;
    } cases[] = {
        {nullptr, true},
        {"1699999909", true},  // 91 seconds old
        {"1699999910", false},
        {"1699999990", false},
        {"1700000005", false},
        {"1700000006", true},  // further ahead than the clock's slack
        {"", true},
        {"x1700000000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alive ? c.alive : "(none)");
        std::filesystem::remove(job + "/result.txt");
        std::filesystem::remove(job + "/alive.txt");
        write_file(job + "/taken.txt", "w=4&h=2&id=j1");
        if (c.alive) write_file(job + "/alive.txt", c.alive);
        job_folder_init(host(), base.c_str());
        if (c.cancelled) {
            EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1&id=j1\n");
            EXPECT_FALSE(file_exists(job + "/taken.txt"));
        } else {
            EXPECT_FALSE(file_exists(job + "/result.txt"));
            EXPECT_EQ(read_file(job + "/taken.txt"), "w=4&h=2&id=j1");
            EXPECT_EQ(read_file(job + "/alive.txt"), c.alive);
        }
    }
    pio_set_clock64(nullptr);
    std::string log = read_file(app_data_dir() + "/ZELVANE.log");
    EXPECT_NE(log.find("] job terputus (app tertutup) dibatalkan \n"), std::string::npos);
    EXPECT_NE(log.find("] job dipegang proses lain, dibiarkan \n"), std::string::npos);
}

// On a state of its own (not the process's) and with the clock given: the
// heartbeat is written while a job is held, at most every 5 seconds, and at
// once when the clock went back.
TEST_F(JobFolderTest, HeartbeatOnlyWhileHeldAndAtMostEveryFiveSeconds) {
    auto state = std::make_unique<HostState>();
    HostState& h = *state;
    host_state_reset(h);
    job_folder_init(h, base.c_str());
    const std::string alive = job + "/alive.txt";
    const int64_t t0 = 1700000000;
    write_heartbeat(h, t0);
    EXPECT_FALSE(file_exists(alive));  // no job held
    write_job(job, "w=4&h=2", rgba_pattern(4, 2));
    ASSERT_TRUE(poll_job(h));
    struct {
        int64_t now;
        bool written;
    } ticks[] = {{t0, true},      {t0 + 1, false}, {t0 + 4, false}, {t0 + 5, true},
                 {t0 + 9, false}, {t0 + 10, true}, {t0 - 1, true},  // the clock went back
                 {t0 + 3, false}, {t0 + 4, true}};
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.now - t0);
        std::filesystem::remove(alive);
        write_heartbeat(h, t.now);
        EXPECT_EQ(file_exists(alive), t.written);
        if (t.written) {
            EXPECT_EQ(read_file(alive), std::to_string(t.now));
        }
    }
    host_state_reset(h);
}

TEST_F(JobFolderTest, ClaimHeartbeatAndStampStayRightAfter2038) {
    g_fake_now = 2147483647LL + 10;  // past the int32 range
    pio_set_clock64(fake_clock);
    write_job(job, "w=4&h=2", rgba_pattern(4, 2));
    host().last_heartbeat = g_fake_now - 2;  // the previous job's last heartbeat
    ASSERT_TRUE(poll());
    // The claim writes its heartbeat at once.
    EXPECT_EQ(read_file(job + "/alive.txt"), "2147483657");
    EXPECT_EQ(read_file(base + "/.connected"), "2147483657");
    std::filesystem::remove(job + "/alive.txt");
    write_heartbeat(host(), pio_time64());  // within 5 seconds of it
    EXPECT_FALSE(file_exists(job + "/alive.txt"));
    g_fake_now += 5;
    write_heartbeat(host(), pio_time64());
    EXPECT_EQ(read_file(job + "/alive.txt"), "2147483662");
    pio_set_clock64(nullptr);
}

TEST_F(JobFolderTest, LayerNameIsCleaned) {
    struct {
        const char* file;  // null: no name.txt
        const char* name;
    } cases[] = {
        {nullptr, "image"},
        {"", "image"},
        {"Logo\r\nmore", "Logo"},
        {"a\tb\x1b[31mc\x7f", "a b [31mc "},         // control bytes become spaces
        {"caf\xc3\xa9 \xe2\x82", "caf\xc3\xa9 ??"},  // a cut sequence at the end
        {"x\xc0\xafy\xed\xa0\x80z", "x??y???z"},     // overlong form, surrogate
        {"\xf0\x9f\x8e\xa8 art", "\xf0\x9f\x8e\xa8 art"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host().job_held = 0;
        std::filesystem::remove(job + "/name.txt");
        write_job(job, "w=4&h=2", rgba_pattern(4, 2), c.file);
        ASSERT_TRUE(poll());
        EXPECT_STREQ(host().job_name, c.name);
    }
    // A name longer than 199 bytes is cut there, or before a character
    // that the cut would split.
    auto times = [](int n, const std::string& piece) {
        std::string s;
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", palette = "\xf0\x9f\x8e\xa8";
    struct {
        std::string file, name;
    } long_cases[] = {
        {times(300, e_acute), times(99, e_acute)},  // 199 bytes would end inside the 100th
        {times(198, "a") + e_acute, times(198, "a")},
        {times(197, "a") + euro + "b", times(197, "a")},
        {times(196, "a") + palette, times(196, "a")},
        {times(195, "a") + palette + "b", times(195, "a") + palette},
        {times(250, "a"), times(199, "a")},
    };
    for (const auto& c : long_cases) {
        SCOPED_TRACE(c.file.size());
        host().job_held = 0;
        write_job(job, "w=4&h=2", rgba_pattern(4, 2), c.file.c_str());
        ASSERT_TRUE(poll());
        EXPECT_EQ(std::string(host().job_name), c.name);
    }
}

TEST_F(JobFolderTest, NonRegularFilesAreRefusedWithoutBlocking) {
    std::string outside = root + "/outside";
    write_file(outside, "w=4&h=2");
    // job.txt as a link to a file elsewhere: not claimed, and the link stays.
    ASSERT_EQ(symlink(outside.c_str(), (job + "/job.txt").c_str()), 0);
    EXPECT_FALSE(poll());
    EXPECT_TRUE(file_exists(job + "/job.txt"));
    std::filesystem::remove(job + "/job.txt");
    // job.txt as a FIFO: opening it must not block the tick.
    ASSERT_EQ(mkfifo((job + "/job.txt").c_str(), 0600), 0);
    EXPECT_FALSE(poll());
    std::filesystem::remove(job + "/job.txt");

    // source.rgba as a link to a file that holds the bytes: refused.
    write_file(outside, rgba_pattern(4, 2));
    write_job(job, "w=4&h=2", "");
    std::filesystem::remove(job + "/source.rgba");
    ASSERT_EQ(symlink(outside.c_str(), (job + "/source.rgba").c_str()), 0);
    EXPECT_FALSE(poll());
    EXPECT_EQ(read_file(job + "/result.txt"), kCancel);
    std::filesystem::remove(job + "/source.rgba");
    std::filesystem::remove(job + "/result.txt");
    // source.rgba as a FIFO: refused at once.
    write_job(job, "w=4&h=2", "", nullptr);
    std::filesystem::remove(job + "/source.rgba");
    ASSERT_EQ(mkfifo((job + "/source.rgba").c_str(), 0600), 0);
    EXPECT_FALSE(poll());
    EXPECT_EQ(read_file(job + "/result.txt"), kCancel);
    std::filesystem::remove(job + "/source.rgba");
    // source.rgba as a folder.
    write_job(job, "w=4&h=2", "", nullptr);
    std::filesystem::remove(job + "/source.rgba");
    std::filesystem::create_directory(job + "/source.rgba");
    EXPECT_FALSE(poll());

    // name.txt as a link to a secret: the name is not read from it.
    std::filesystem::remove(job + "/source.rgba");
    write_file(outside, "secret");
    std::filesystem::remove(job + "/name.txt");
    ASSERT_EQ(symlink(outside.c_str(), (job + "/name.txt").c_str()), 0);
    write_job(job, "w=4&h=2", rgba_pattern(4, 2), nullptr);
    ASSERT_TRUE(poll());
    EXPECT_STREQ(host().job_name, "image");
}

TEST_F(JobFolderTest, AnswersAreNeverWrittenThroughALink) {
    std::string outside = root + "/outside";
    write_file(outside, "keep");
    // A link left under the answer's temporary name is replaced, not followed.
    ASSERT_EQ(symlink(outside.c_str(), (job + "/result.tmp").c_str()), 0);
    EXPECT_TRUE(write_cancel_result(host()));
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_EQ(read_file(job + "/result.txt"), kCancel);
    EXPECT_FALSE(std::filesystem::is_symlink(job + "/result.txt"));
    // The heartbeat and the stamp are written as the answers are: a
    // symbolic or hard link under their names (or their temporary names) is
    // replaced, never written through.
    struct {
        bool hard;
        const char* alive;      // in the job folder
        const char* connected;  // in the base folder
    } links[] = {{false, "alive.txt", ".connected"},
                 {true, "alive.txt", ".connected"},
                 {false, "alive.tmp", ".connected.tmp"},
                 {true, "alive.tmp", ".connected.tmp"}};
    for (const auto& l : links) {
        SCOPED_TRACE(std::string(l.hard ? "hard " : "symbolic ") + l.alive);
        host().job_held = 0;
        for (const char* stale : {"/job/alive.txt", "/job/alive.tmp", "/.connected", "/.connected.tmp"})
            std::filesystem::remove(base + stale);
        for (const std::string& at : {job + "/" + l.alive, base + "/" + l.connected})
            ASSERT_EQ(l.hard ? link(outside.c_str(), at.c_str()) : symlink(outside.c_str(), at.c_str()), 0);
        write_job(job, "w=4&h=2", rgba_pattern(4, 2));
        ASSERT_TRUE(poll());
        host().last_heartbeat = 0;
        write_heartbeat(host(), pio_time64());
        EXPECT_EQ(read_file(outside), "keep");
        EXPECT_EQ(read_file(job + "/alive.txt"), std::to_string(pio_time64()));
        EXPECT_FALSE(std::filesystem::is_symlink(job + "/alive.txt"));
        EXPECT_FALSE(file_exists(job + "/alive.tmp"));
        EXPECT_EQ(read_file(base + "/.connected"), std::to_string(pio_time64()));
        EXPECT_FALSE(std::filesystem::is_symlink(base + "/.connected"));
        EXPECT_FALSE(file_exists(base + "/.connected.tmp"));
    }
}

}  // namespace
