/*
 * Saves a pixel buffer as a PNG file and loads a PNG back as tightly packed RGBA. Both directions
 * open the file, create the libpng structures, set the jump target and only then let libpng touch
 * the file, because a libpng failure there comes back through setjmp and not as a return value.
 * The libpng structures are plain C objects, so each exit after their creation destroys them by
 * hand, while the file closes itself through its unique_ptr.
 */
#include "Platform/Capture/PngWriter.h"

#include "Platform/Capture/PixelConversion.h"

#include <png.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace duvela::platform {

namespace {

// The widest and tallest image the reader accepts; the largest displays are far below it.
constexpr png_uint_32 maxPNGSide = 16384;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

// libpng reports errors through longjmp; the handlers keep the text and jump back to the caller.
struct PngErrorState {
    std::string text;
};

// Must not return, since libpng cannot go on after an error. The text goes into the PngErrorState
// given at creation, because the jump itself carries only a number.
void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (state) state->text = message ? message : "libpng error";
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

}  // namespace

std::expected<void, PngError> writePNG(const std::string& path, const PixelBuffer& buffer) {
    std::vector<std::uint8_t> rgba = rgbaPixels(buffer);
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return std::unexpected(PngError{path + ": " + std::strerror(errno)});
    PngErrorState state;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, onPngError, onPngWarning);
    if (!png) return std::unexpected(PngError{"libpng: out of memory"});
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(PngError{"libpng: out of memory"});
    }
    // libpng takes one pointer per row. They point into rgba, which must stay in place until
    // png_write_image is done; for a width of 100, row 2 starts at byte 800.
    std::vector<png_bytep> rows(static_cast<std::size_t>(buffer.height()));
    for (std::size_t y = 0; y < rows.size(); ++y)
        rows[y] = rgba.data() + y * static_cast<std::size_t>(buffer.width()) * 4;
    // setjmp returns 0 at first; a later libpng error arrives here a second time with 1. The
    // vectors are created above this point, so that the jump does not leap over their destructors.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected(PngError{state.text});
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(buffer.width()),
                 static_cast<png_uint_32>(buffer.height()), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // stdio may still hold the last bytes, and the closer ignores what fclose returns, so a full
    // disk is noticed here.
    if (std::fflush(file.get()) != 0) return std::unexpected(PngError{path + ": write failed"});
    return {};
}

std::expected<DecodedPNG, PngError> readPNG(const std::string& path) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::unexpected(PngError{path + ": " + std::strerror(errno)});
    struct stat fileInfo {};
    if (::fstat(fileno(file.get()), &fileInfo) != 0)
        return std::unexpected(PngError{path + ": " + std::strerror(errno)});
    PngErrorState state;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, onPngError, onPngWarning);
    if (!png) return std::unexpected(PngError{"libpng: out of memory"});
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::unexpected(PngError{"libpng: out of memory"});
    }
    DecodedPNG decoded;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(PngError{state.text});
    }
    png_init_io(png, file.get());
    // The header alone says how much to allocate: a few bytes may claim any size.
    png_set_user_limits(png, maxPNGSide, maxPNGSide);
    png_read_info(png, info);
    // These steps bring the different kinds of PNG to 8-bit RGBA: palettes, low-depth grey and
    // transparency are expanded, 16-bit samples lose their low byte, grey becomes RGB, and an
    // image without alpha gets 0xFF after each pixel.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // The row size reported by libpng reflects the transformations only after this call.
    png_read_update_info(png, info);
    decoded.width = static_cast<int>(png_get_image_width(png, info));
    decoded.height = static_cast<int>(png_get_image_height(png, info));
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    const std::size_t bytes = rowBytes * static_cast<std::size_t>(decoded.height);
    // Deflate shrinks data at most about 1032 to 1: a file too small to hold the pixels it claims
    // is refused before anything is allocated for them.
    if (rowBytes != static_cast<std::size_t>(decoded.width) * 4 ||
        bytes / 1032 > static_cast<std::size_t>(fileInfo.st_size)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(PngError{
            path + ": " + std::to_string(decoded.width) + " x " + std::to_string(decoded.height) +
            " pixels cannot come from a file of " + std::to_string(fileInfo.st_size) + " bytes"});
    }
    // The exception is caught here because the libpng structures have no destructor that would
    // free them while it unwinds.
    try {
        decoded.rgba.resize(bytes);
        rows.resize(static_cast<std::size_t>(decoded.height));
    } catch (const std::bad_alloc&) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(PngError{path + ": out of memory"});
    }
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = decoded.rgba.data() + y * rowBytes;
    png_read_image(png, rows.data());
    // Reads the chunks after the pixels, so a file cut off there is an error too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return decoded;
}

}  // namespace duvela::platform
