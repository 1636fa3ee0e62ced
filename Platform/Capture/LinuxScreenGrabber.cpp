/*
 * Copies rectangles of the root window into a System V shared-memory segment that the X server
 * writes directly. open connects and checks for MIT-SHM; grab makes sure the segment is large
 * enough, asks the server to fill it and waits for the reply before returning its address. The
 * segment is kept between grabs and replaced only when a larger one is needed. LinuxScreenGrabber
 * itself forwards to Impl, which keeps the XCB types out of the header.
 */
#include "Platform/Capture/LinuxScreenGrabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include "Platform/Capture/LinuxCaptureError.h"

namespace duvela::platform {

// A grab connection and its shared-memory segment; used only on the capturer's queue.
class LinuxScreenGrabber::Impl {
  public:
    ~Impl() { close(); }

    std::expected<void, CaptureServiceError> open(const std::string& displayName) {
        int screen = 0;
        conn_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screen);
        // xcb_connect returns an object even on failure, and it must be disconnected like a good
        // one.
        if (xcb_connection_has_error(conn_)) {
            close();
            return std::unexpected(captureServiceError(LinuxCaptureError::unreachable));
        }
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        auto it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        root_ = it.data->root;
        depth_ = it.data->root_depth;
        auto* shm = xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr);
        if (!shm) {
            close();
            return std::unexpected(
                captureServiceError(LinuxCaptureError::missingExtension, "MIT-SHM"));
        }
        free(shm);
        return {};
    }

    // Grabs `rect` of the root window into the segment; the pixels stay valid until the next grab.
    std::expected<const std::uint8_t*, CaptureServiceError> grab(const PixelRect& rect) {
        if (!conn_)
            return std::unexpected(captureServiceError(LinuxCaptureError::noGrabConnection));
        std::size_t need =
            static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4;
        // The segment only grows: 1920 x 1080 needs 8,294,400 bytes, and a smaller rectangle
        // afterwards reuses it. The pixels are packed by the rectangle's width, not by the
        // segment's size.
        if (need > size_) {
            if (auto ok = allocate(need); !ok) return std::unexpected(ok.error());
        }
        xcb_generic_error_t* error = nullptr;
        auto cookie = xcb_shm_get_image(
            conn_, root_, static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
            static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(rect.height), ~0u,
            XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0);
        // The pixels are complete only once the reply is here; an X error is handed back through
        // error instead of as an event.
        auto* reply = xcb_shm_get_image_reply(conn_, cookie, &error);
        if (!reply) {
            int code = error ? error->error_code : -1;
            free(error);
            // A lost connection gives no reply either, so it is ruled out before the rectangle is
            // blamed. The code is -1 when the server sent no error.
            if (xcb_connection_has_error(conn_))
                return std::unexpected(captureServiceError(LinuxCaptureError::connectionLost));
            return std::unexpected(
                captureServiceError(LinuxCaptureError::areaGone, std::to_string(code)));
        }
        free(reply);
        return static_cast<const std::uint8_t*>(addr_);
    }

    int depth() const { return depth_; }

  private:
    std::expected<void, CaptureServiceError> allocate(std::size_t size) {
        // The old segment goes first, so the two are not held together. If a later step fails,
        // size_ is 0 and the next grab tries again.
        release();
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return std::unexpected(captureServiceError(LinuxCaptureError::noSharedMemory));
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return std::unexpected(captureServiceError(LinuxCaptureError::noSharedMemory));
        }
        xcb_shm_seg_t seg = xcb_generate_id(conn_);
        // The checked attach waits for the server's answer, so the server has attached or refused
        // before the id is marked for removal. A server on another machine cannot reach the
        // segment and refuses.
        auto* error = xcb_request_check(
            conn_, xcb_shm_attach_checked(conn_, seg, static_cast<std::uint32_t>(id), 0));
        // The segment disappears with its last user; marking it now leaves nothing behind on a
        // crash.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            free(error);
            shmdt(addr);
            return std::unexpected(captureServiceError(LinuxCaptureError::sharedMemoryRefused));
        }
        addr_ = addr;
        seg_ = seg;
        size_ = size;
        return {};
    }

    void release() {
        if (addr_) {
            if (conn_) xcb_shm_detach(conn_, seg_);
            shmdt(addr_);
            addr_ = nullptr;
            size_ = 0;
        }
    }

    void close() {
        // Runs while conn_ is still set, since detaching the segment needs the connection.
        release();
        if (conn_) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    int depth_ = 0;
    xcb_shm_seg_t seg_ = 0;
    void* addr_ = nullptr;
    std::size_t size_ = 0;
};

LinuxScreenGrabber::LinuxScreenGrabber() : impl_(std::make_unique<Impl>()) {}
LinuxScreenGrabber::~LinuxScreenGrabber() = default;

std::expected<void, CaptureServiceError> LinuxScreenGrabber::open(const std::string& displayName) {
    return impl_->open(displayName);
}

std::expected<const std::uint8_t*, CaptureServiceError> LinuxScreenGrabber::grab(
    const PixelRect& rect) {
    return impl_->grab(rect);
}

}  // namespace duvela::platform
