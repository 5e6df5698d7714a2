/*
 * Prepares the surroundings of the host tests at three levels. Static initialisers register a
 * program-wide environment and a per-test listener with GoogleTest before the tests run; HostTest
 * then gives each of its tests a desktop folder and a reset host state. The file helpers and
 * fake_result supply the jobs and results that tests feed to that state, which is shared with job
 * threads and is reset here under job_lock.
 */
#include "tests/host/host_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/contact_card.h"
#include "host/job_folder.h"

namespace {

// Empty until HostEnvironment::SetUp has run, so app_data_dir() must not be called from a static
// initialiser.
std::string g_app_root;

// Points HOME, APPDATA and the XDG folders at one temporary folder before any
// test runs, so that nothing of the real user's folders is touched.
struct HostEnvironment : ::testing::Environment {
    void SetUp() override {
        char tmpl[] = "/tmp/inkra-host-test-XXXXXX";
        g_app_root = mkdtemp(tmpl);
        setenv("HOME", g_app_root.c_str(), 1);
        setenv("APPDATA", (g_app_root + "/appdata").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (g_app_root + "/config").c_str(), 1);
        setenv("XDG_DESKTOP_DIR", (g_app_root + "/Desktop").c_str(), 1);
        std::filesystem::create_directories(g_app_root + "/appdata/ZELVANE");
    }
    void TearDown() override { std::filesystem::remove_all(g_app_root); }
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// The contact card and the version record belong to the process, not to a
// host state: a test that loads a card or publishes a record would leave it
// to every later test of the program. Each test starts without them.
struct ContactReset : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { reset_contact_state(); }
};

// The variable exists only to run the lambda during static initialisation. OnTestStart fires
// before the fixture is set up, so a card loaded in a fixture's SetUp survives the reset.
const bool g_contact_reset = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ContactReset);
    return true;
}();

}  // namespace

std::string app_data_dir() { return g_app_root + "/appdata/ZELVANE"; }

// A file that is missing or cannot be opened reads as an empty string, so a test that must tell
// the two apart also needs file_exists.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The request gets its final name last and by a rename, so whoever sees job.txt finds it whole,
// with the pixels already in place.
void write_job(const std::string& job_dir, const std::string& request, const std::string& pixels,
               const char* name) {
    write_file(job_dir + "/source.rgba", pixels);
    if (name) write_file(job_dir + "/name.txt", name);
    write_file(job_dir + "/job.tmp", request);
    std::filesystem::rename(job_dir + "/job.tmp", job_dir + "/job.txt");
}

// The bytes wrap at 256: pixel 100 is (100, 44, 188, 255), from 100, 300 and 700.
std::string rgba_pattern(int w, int h) {
    std::string s(static_cast<size_t>(w) * h * 4, '\0');
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        s[i * 4 + 0] = static_cast<char>(i);
        s[i * 4 + 1] = static_cast<char>(i * 3);
        s[i * 4 + 2] = static_cast<char>(i * 7);
        s[i * 4 + 3] = static_cast<char>(255);
    }
    return s;
}

// Running out of time is not reported as a failure; callers that depend on the end of the job
// check the state afterwards.
void wait_not_running() {
    for (int i = 0; i < 20000 && host().state.load() == kJobRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HostTest::SetUp() {
    char tmpl[] = "/tmp/inkra-desktop-XXXXXX";
    root = mkdtemp(tmpl);
    base = root + "/ZELVANE";
    job = base + "/job";
    std::lock_guard<std::mutex> lock(job_lock);
    host_state_reset(host());
    job_folder_init(host(), base.c_str());
}

void HostTest::TearDown() {
    // This wait must come before the lock: a job thread needs job_lock for its end-of-run block
    // and could not finish while this thread held it.
    wait_not_running();
    {
        // The lock also waits for a job thread's end-of-run block.
        std::lock_guard<std::mutex> lock(job_lock);
        host_state_reset(host());
    }
    std::filesystem::remove_all(root);
}

SeparationResult* fake_result(int32_t w2, int32_t h2, std::initializer_list<PlateSpec> plates, Rgb shirt) {
    SeparationResult* r = make_separation_result();
    r->film_width = w2;
    r->film_height = h2;
    r->ok = 1;
    grow_push(r->analysis.palette, shirt);
    for (const PlateSpec& s : plates) {
        Plate p{};
        p.k = s.k;
        p.r = s.r;
        p.g = s.g;
        p.b = s.b;
        std::snprintf(p.name, sizeof p.name, "%s", s.name);
        p.coverage = byte_array_fill(w2 * h2, s.fill);
        if (s.k == kPlateRaster) {
            p.rgb = byte_array_zeroed(w2 * h2 * 3);
            for (int32_t i = 0; i < w2 * h2; ++i) {
                p.rgb.data[i * 3] = 10;
                p.rgb.data[i * 3 + 1] = 20;
                p.rgb.data[i * 3 + 2] = 30;
            }
        }
        plate_list_push(r->plates, p);
    }
    return r;
}
