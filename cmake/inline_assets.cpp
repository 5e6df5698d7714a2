// Build step of the two pages: copies a page template and replaces every
//   @@data:NAME@@  with a data: URI of the file NAME, base64-encoded
//   @@file:NAME@@  with the file's text as it is (inline SVG)
// where NAME is a file of the asset folder (no slashes). The page then loads
// nothing from outside.
//
//   inline_assets TEMPLATE ASSET_DIR OUT
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives false and leaves *out
// as it was; an empty file gives true and an empty string.
bool read_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // char may be signed: without the casts a byte from 0x80 up would sign-extend and
        // overwrite the bits of its neighbours.
        unsigned v =
            (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over, padded with zero bits and then '=' to four characters: "M"
    // gives "TQ==", "Ma" gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Matches the end of the name, case included, so "a.PNG" falls through to the generic type.
const char* mime_of(const std::string& name) {
    auto ends = [&](const char* ext) {
        size_t n = std::strlen(ext);
        return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
    };
    if (ends(".woff2")) return "font/woff2";
    if (ends(".jpg")) return "image/jpeg";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: inline_assets TEMPLATE ASSET_DIR OUT\n", stderr);
        return 2;
    }
    std::string page;
    if (!read_file(argv[1], &page)) {
        std::fprintf(stderr, "inline_assets: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = page.find("@@", pos);
        if (at == std::string::npos) break;
        size_t end = page.find("@@", at + 2);
        // An opening "@@" without a closing one ends the scan; the append after the loop copies
        // the rest unchanged.
        if (end == std::string::npos) break;
        std::string token = page.substr(at + 2, end - at - 2);
        bool data = token.rfind("data:", 0) == 0;
        bool text = token.rfind("file:", 0) == 0;
        std::string name = token.substr(5);
        if ((!data && !text) || name.empty() || name.find('/') != std::string::npos) {
            out.append(page, pos, at + 2 - pos);  // not a token: keep the "@@"
            // Resumes right after the opening "@@", so the closing one can open the next token: in
            // "@@other:x@@data:a.png@@" the second part is still replaced.
            pos = at + 2;
            continue;
        }
        std::string bytes;
        if (!read_file(std::string(argv[2]) + "/" + name, &bytes)) {
            std::fprintf(stderr, "inline_assets: %s: no asset %s\n", argv[1], name.c_str());
            return 1;
        }
        // Asset bytes go to out while the search stays in page, so an "@@" inside an inlined file
        // is not expanded.
        out.append(page, pos, at - pos);
        if (data)
            out += std::string("data:") + mime_of(name) + ";base64," + base64(bytes);
        else
            out += bytes;
        pos = end + 2;
    }
    out.append(page, pos, std::string::npos);
    // The page is written beside OUT and then renamed to it, which keeps the rename within one
    // directory. The inner scope closes the stream, and so flushes it, before the rename.
    std::string tmp = std::string(argv[3]) + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary);
        o << out;
        if (!o) return 1;
    }
    return std::rename(tmp.c_str(), argv[3]) == 0 ? 0 : 1;
}
