/*
 * Captures one X window's pixels on its own thread and hands them out as scaled pictures taken
 * from a pool. Display keeps a connection only for looking windows up. Stream::start opens a
 * second connection for the Worker, checks for Composite and DAMAGE, asks for the window's
 * structure events, redirects the window and creates a damage object, then starts the thread in
 * Worker::run. That thread drains events; when the window is damaged and fewer than config.depth
 * pictures are still out, it grabs the named pixmap (shared memory or plain GetImage), may cut a
 * source rectangle, scales and calls onFrame. update and refresh reach the thread only through the
 * lock-guarded config and configNew, and stop sets a flag and joins.
 */
#include "capture.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/video/scale.h"

namespace platform::capture {

// Owns one connection and its default screen's root window; the destructor disconnects, so a
// Display's lifetime bounds the connection.
struct Display::Connection {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    ~Connection() {
        if (conn != nullptr) xcb_disconnect(conn);
    }
};

namespace {

// Connects to $DISPLAY; null when it does not open.
xcb_connection_t* connect(xcb_window_t& root) {
    int screenNum = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screenNum);
    if (conn == nullptr || xcb_connection_has_error(conn) != 0) {
        if (conn != nullptr) xcb_disconnect(conn);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Steps to the screen the display name chose; if the server lists fewer screens, the root is
    // left as 0.
    for (int i = 0; i < screenNum && it.rem > 0; ++i) xcb_screen_next(&it);
    root = it.rem > 0 ? it.data->root : 0;
    return conn;
}

// Sends all three requests before waiting on any reply, so they share one round trip. Only an
// InputOutput window whose three replies all arrive yields a Window; its position is its origin
// translated into root coordinates, and onScreen means viewable.
std::optional<Window> lookUp(xcb_connection_t* conn, xcb_window_t root, std::uint32_t id) {
    auto attrCookie = xcb_get_window_attributes(conn, id);
    auto geoCookie = xcb_get_geometry(conn, id);
    auto whereCookie = xcb_translate_coordinates(conn, id, root, 0, 0);
    xcb_get_window_attributes_reply_t* attr = xcb_get_window_attributes_reply(conn, attrCookie, nullptr);
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(conn, geoCookie, nullptr);
    xcb_translate_coordinates_reply_t* where = xcb_translate_coordinates_reply(conn, whereCookie, nullptr);
    std::optional<Window> out;
    if (attr != nullptr && geo != nullptr && where != nullptr && attr->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        out = Window{id, Rect{static_cast<double>(where->dst_x), static_cast<double>(where->dst_y),
                              static_cast<double>(geo->width), static_cast<double>(geo->height)},
                     attr->map_state == XCB_MAP_STATE_VIEWABLE};
    }
    // Each reply is freed whichever one failed, since free on null does nothing.
    std::free(attr);
    std::free(geo);
    std::free(where);
    return out;
}

}  // namespace

Display::Display(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
Display::~Display() = default;

// On failure returns null and says why; the Display is built only around a connection that opened.
std::unique_ptr<Display> Display::open(std::string& why) {
    auto c = std::make_unique<Connection>();
    c->conn = connect(c->root);
    if (c->conn == nullptr) {
        why = "the display did not open";
        return nullptr;
    }
    return std::unique_ptr<Display>(new Display(std::move(c)));
}

// A window that is gone, or is InputOnly, gives an empty optional.
std::optional<Window> Display::find(std::uint32_t id) { return lookUp(c_->conn, c_->root, id); }

// State of one capture. Everything is used only by the capture thread, except config and configNew
// (under lock), stopping, and out, which is shared with released pictures.
struct Stream::Worker {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_window_t win = 0;
    xcb_pixmap_t pixmap = 0;
    bool pixmapNamed = false;
    xcb_damage_damage_t damage = 0;
    std::uint8_t damageEvent = 0;
    bool shm = false;
    xcb_shm_seg_t seg = 0;
    int shmid = -1;
    std::uint8_t* shmAddr = nullptr;
    std::size_t shmSize = 0;
    int winW = 0, winH = 0;
    // Starts true so the first pass grabs a frame without waiting for damage.
    bool damaged = true;
    bool mapped = true;

    OnFrame onFrame;
    OnStop onStop;
    std::mutex lock;
    Config config;         // under lock
    bool configNew = true; // under lock: the next grab is complete (a new configuration, a refresh)
    std::atomic<bool> stopping{false};
    std::thread thread;
    // Pictures handed to onFrame and not yet released. It is a shared pointer because each
    // picture's deleter holds it and may run after the Worker is gone.
    std::shared_ptr<std::atomic<int>> out = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<video::Pool> pool;
    video::Scaler scaler;
    std::vector<std::uint8_t> canvas;
    std::vector<std::uint8_t> plain;

    ~Worker() {
        releaseShm();
        if (conn != nullptr) xcb_disconnect(conn);
    }

    void releaseShm() {
        if (shmAddr != nullptr) {
            xcb_shm_detach(conn, seg);
            shmdt(shmAddr);
            shmAddr = nullptr;
            shmSize = 0;
        }
    }

    // Reuses the attached segment while it is large enough and otherwise replaces it. Example: a
    // resize from 800x600 to 1024x768 needs 3,145,728 bytes instead of 1,920,000, so it
    // reattaches. Any failure turns shm off for the rest of the stream, and grab then uses
    // GetImage.
    bool ensureShm(std::size_t size) {
        if (!shm) return false;
        if (shmAddr != nullptr && shmSize >= size) return true;
        releaseShm();
        shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmid < 0) return shm = false;
        void* addr = shmat(shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(shmid, IPC_RMID, nullptr);
            return shm = false;
        }
        seg = xcb_generate_id(conn);
        xcb_generic_error_t* err = xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, static_cast<std::uint32_t>(shmid), 0));
        shmctl(shmid, IPC_RMID, nullptr);  // gone once both sides detach
        if (err != nullptr) {
            std::free(err);
            shmdt(addr);
            return shm = false;
        }
        shmAddr = static_cast<std::uint8_t*>(addr);
        shmSize = size;
        return true;
    }

    // The pixmap Composite names holds the window's contents at its size when named. A resize or
    // remap needs a new one, and the old name is freed first.
    void renamePixmap() {
        if (pixmapNamed) {
            xcb_free_pixmap(conn, pixmap);
            pixmapNamed = false;
        }
        pixmap = xcb_generate_id(conn);
        xcb_generic_error_t* err = xcb_request_check(conn, xcb_composite_name_window_pixmap_checked(conn, win, pixmap));
        if (err != nullptr) {
            std::free(err);  // not viewable now: the next configure or map names it again
            return;
        }
        pixmapNamed = true;
    }

    // Handles what the server said; false with why when the capture has to end.
    bool drainEvents(std::string& why) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            // Masking off the high bit makes events sent by other clients match their type too.
            const std::uint8_t type = ev->response_type & 0x7F;
            if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == win) {
                std::free(ev);
                why = "the window was closed";
                return false;
            }
            if (type == XCB_CONFIGURE_NOTIFY) {
                auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
                if (c->window == win && (c->width != winW || c->height != winH)) {
                    winW = c->width;
                    winH = c->height;
                    renamePixmap();
                }
                // Any configure, a move as well as a resize, is taken as a change to grab again.
                damaged = true;
            } else if (type == XCB_MAP_NOTIFY) {
                mapped = true;
                renamePixmap();
                damaged = true;
            } else if (type == XCB_UNMAP_NOTIFY) {
                mapped = false;
            } else if (damageEvent != 0 && type == damageEvent + XCB_DAMAGE_NOTIFY) {
                damaged = true;
            }
            std::free(ev);
        }
        if (xcb_connection_has_error(conn) != 0) {
            why = "the display connection was lost";
            return false;
        }
        return true;
    }

    // The window's pixels as BGRx rows, or null when the window cannot be read now.
    const std::uint8_t* grab(int& stride) {
        // Retries naming here, because a name that failed while the window was not viewable is
        // otherwise renamed only on a configure or map.
        if (!pixmapNamed) renamePixmap();
        if (!pixmapNamed || winW < 1 || winH < 1) return nullptr;
        const std::size_t bytes = static_cast<std::size_t>(winW) * static_cast<std::size_t>(winH) * 4;
        stride = winW * 4;
        // The server writes the pixels into the segment and the reply only reports their size. The
        // pointer returned is shared memory that the next grab overwrites.
        if (ensureShm(bytes)) {
            auto cookie = xcb_shm_get_image(conn, pixmap, 0, 0, static_cast<std::uint16_t>(winW), static_cast<std::uint16_t>(winH),
                                            ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0);
            xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(conn, cookie, nullptr);
            if (r == nullptr) return nullptr;
            const bool fits = r->size >= bytes;
            std::free(r);
            return fits ? shmAddr : nullptr;
        }
        auto cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, static_cast<std::uint16_t>(winW),
                                    static_cast<std::uint16_t>(winH), ~0u);
        xcb_get_image_reply_t* r = xcb_get_image_reply(conn, cookie, nullptr);
        if (r == nullptr) return nullptr;
        const auto len = static_cast<std::size_t>(xcb_get_image_data_length(r));
        if (len < bytes) {
            std::free(r);
            return nullptr;
        }
        // Copied out, because the reply holding the pixels is freed before returning.
        plain.assign(xcb_get_image_data(r), xcb_get_image_data(r) + bytes);
        std::free(r);
        return plain.data();
    }

    // The source rectangle cut from the window, black where it lies outside.
    const std::uint8_t* cut(const std::uint8_t* image, int stride, const Rect& rect, int& w, int& h, int& outStride) {
        const long x0 = std::lround(rect.x), y0 = std::lround(rect.y);
        w = static_cast<int>(std::max(1L, std::lround(rect.width)));
        h = static_cast<int>(std::max(1L, std::lround(rect.height)));
        w = std::min(w, 16384);
        h = std::min(h, 16384);
        outStride = w * 4;
        // Zero-filled, so every pixel not copied below stays black.
        canvas.assign(static_cast<std::size_t>(outStride) * static_cast<std::size_t>(h), 0);
        for (int row = 0; row < h; ++row) {
            const long sy = y0 + row;
            if (sy < 0 || sy >= winH) continue;
            const long from = std::max(0L, x0), to = std::min(static_cast<long>(winW), x0 + w);
            if (to <= from) continue;
            std::memcpy(canvas.data() + static_cast<std::size_t>(row) * outStride + (from - x0) * 4,
                        image + static_cast<std::size_t>(sy) * stride + from * 4, static_cast<std::size_t>(to - from) * 4);
        }
        return canvas.data();
    }

    // Loops until stop or a lost window or connection. Each pass takes the newest configuration,
    // waits out the interval, drains events, then sends an idle frame, waits, or grabs.
    void run() {
        std::uint64_t next = platform::clock::monotonic_ns();
        for (;;) {
            Config c;
            bool fresh = false;
            {
                std::lock_guard<std::mutex> hold(lock);
                c = config;
                fresh = configNew;
                configNew = false;
            }
            if (fresh) damaged = true;
            const std::uint64_t now = platform::clock::monotonic_ns();
            if (now < next) {
                // Sleeps in slices of at most 5 ms, so a stop is seen within about that long even
                // with a long interval.
                const std::uint64_t wait = std::min<std::uint64_t>(next - now, 5000000);
                std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
                if (stopping.load()) return;
                continue;
            }
            if (stopping.load()) return;
            std::string why;
            if (!drainEvents(why)) {
                // onStop is not called when stop itself is ending the thread.
                if (!stopping.load()) onStop(why);
                return;
            }
            // An idle frame carries no picture; it only keeps the frame pace while nothing on the
            // window changes.
            if (!damaged && c.idleFrames && mapped && c.width >= 2 && c.height >= 2) {
                // Nothing changed since the last frame: an idle frame at the same pace.
                const std::uint64_t pts = platform::clock::monotonic_ns();
                next = pts + c.minIntervalNs;
                onFrame(Frame{nullptr, pts, true});
                continue;
            }
            // Waits when there is no damage, when depth pictures are still out (the consumer sets
            // the pace), or when the target is under 2x2.
            if (!damaged || out->load() >= c.depth || c.width < 2 || c.height < 2) {
                // Look for damage (or a returned picture) again shortly.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            damaged = false;
            // Clears the damage region; at the non-empty report level the server reports again
            // only once the region is emptied.
            xcb_damage_subtract(conn, damage, XCB_NONE, XCB_NONE);
            // The interval is a minimum between grabs, measured from each grab's own start.
            next = platform::clock::monotonic_ns() + c.minIntervalNs;
            int stride = 0;
            const std::uint8_t* image = grab(stride);
            // The pixels are the server's as it answered: a server that held the request back
            // (a busy machine) shows the window as it was then, not when it was asked.
            const std::uint64_t pts = platform::clock::monotonic_ns();
            // A failed grab still spent its interval, because next was already set.
            if (image == nullptr) continue;
            int w = winW, h = winH, s = stride;
            if (c.source) image = cut(image, stride, *c.source, w, h, s);
            // The pool is rebuilt only when the target size changes.
            if (!pool || pool->width() != c.width || pool->height() != c.height) pool = video::Pool::make(c.width, c.height);
            video::Picture picture = pool->take();
            if (!picture || !scaler.fromBgrx(image, w, h, s, *picture)) continue;
            // Counted before it is handed out. The wrapper's deleter releases the pooled picture
            // and lowers out, so out counts only pictures the consumer still holds.
            out->fetch_add(1);
            video::Picture counted(picture.get(), [picture, count = out](video::Nv12*) mutable {
                picture.reset();
                count->fetch_sub(1);
            });
            onFrame(Frame{std::move(counted), pts});
        }
    }
};

Stream::Stream(std::shared_ptr<Worker> w) : w_(std::move(w)) {}
// Destroying a Stream stops and joins its thread before the Worker can go.
Stream::~Stream() { stop(); }

std::unique_ptr<Stream> Stream::start(std::uint32_t window, const Config& config, OnFrame onFrame, OnStop onStop,
                                      std::string& why) {
    auto w = std::make_shared<Worker>();
    w->conn = connect(w->root);
    if (w->conn == nullptr) {
        why = "the display did not open";
        return nullptr;
    }
    const auto found = lookUp(w->conn, w->root, window);
    if (!found) {
        why = "the window is gone";
        return nullptr;
    }
    w->win = window;
    w->winW = static_cast<int>(found->frame.width);
    w->winH = static_cast<int>(found->frame.height);
    w->mapped = found->onScreen;
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(w->conn, &xcb_composite_id);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(w->conn, &xcb_damage_id);
    if (composite == nullptr || !composite->present || damage == nullptr || !damage->present) {
        why = "the display has no Composite or DAMAGE extension";
        return nullptr;
    }
    // The extensions' versions are asked for before any of their requests are used; the replies
    // are only freed.
    std::free(xcb_composite_query_version_reply(w->conn, xcb_composite_query_version(w->conn, 0, 4), nullptr));
    std::free(xcb_damage_query_version_reply(w->conn, xcb_damage_query_version(w->conn, 1, 1), nullptr));
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(w->conn, &xcb_shm_id);
    w->shm = shm != nullptr && shm->present;
    w->damageEvent = damage->first_event;
    // Waits for the server to take the mask: a window whose end the server would not report (it
    // went after the look-up) is refused here, and a later end always reaches the capture thread.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (xcb_generic_error_t* err =
            xcb_request_check(w->conn, xcb_change_window_attributes_checked(w->conn, window, XCB_CW_EVENT_MASK, &mask))) {
        std::free(err);
        why = "the window is gone";
        return nullptr;
    }
    // Automatic redirection keeps the window shown on screen while its contents are also kept in
    // the offscreen pixmap that renamePixmap names.
    xcb_composite_redirect_window(w->conn, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    w->damage = xcb_generate_id(w->conn);
    // Creating this after redirection means damage is reported on the redirected contents.
    xcb_damage_create(w->conn, w->damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_flush(w->conn);
    w->config = config;
    w->onFrame = std::move(onFrame);
    w->onStop = std::move(onStop);
    // The thread holds a raw pointer; this is sound because stop joins it before the Stream's
    // shared pointer can release the Worker.
    Worker* raw = w.get();
    try {
        w->thread = std::thread([raw] {
            pthread_setname_np(pthread_self(), "capture");
            raw->run();
        });
    } catch (const std::system_error&) {
        why = "no capture thread";
        return nullptr;
    }
    return std::unique_ptr<Stream>(new Stream(std::move(w)));
}

// The capture thread takes the new configuration on its next pass and grabs a complete frame.
void Stream::update(const Config& config) {
    std::lock_guard<std::mutex> hold(w_->lock);
    w_->config = config;
    w_->configNew = true;
}

// Asks for a complete grab even when no damage was reported.
void Stream::refresh() {
    std::lock_guard<std::mutex> hold(w_->lock);
    w_->configNew = true;
}

// Calling it again does nothing more, because a joined thread is no longer joinable.
void Stream::stop() {
    if (!w_) return;
    w_->stopping.store(true);
    if (w_->thread.joinable()) w_->thread.join();
}

}  // namespace platform::capture
