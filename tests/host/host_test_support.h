// Shared fixture of the host tests: a fresh temporary desktop per test with
// the host state reset and the job folder prepared, and small file helpers.
// The process-wide application-data folder (APPDATA, for the log) is one
// temporary folder for the whole test program; the process-wide contact card
// and version record are reset before every test, whatever its fixture, so
// that the tests pass in any order and in one process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <initializer_list>

#include "host/host_state.h"

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);  // lstat: links count too
std::string app_data_dir();                 // $APPDATA/ZELVANE of the test program

// The request and pixels of a job as the bridge leaves them.
void write_job(const std::string& job_dir, const std::string& request, const std::string& pixels,
               const char* name = "Logo");
std::string rgba_pattern(int w, int h);  // pixel i = (i, i*3, i*7, 255) mod 256

// Waits (up to 20 s) until the job state is no longer running.
void wait_not_running();

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string root;  // the temporary desktop
    std::string base;  // root + "/ZELVANE"
    std::string job;   // base + "/job"
};

struct PlateSpec {
    int32_t k;
    int32_t r, g, b;
    const char* name;
    uint8_t fill;  // coverage byte of every film pixel
};

// A successful result of w2 x h2 film pixels with these plates (a raster
// plate gets RGB bytes 10, 20, 30 per pixel), palette entry 0 = shirt.
SeparationResult* fake_result(int32_t w2, int32_t h2, std::initializer_list<PlateSpec> plates,
                              Rgb shirt = Rgb{255, 255, 255});
