// A window to capture in tests. Opens one top-level window on $DISPLAY, prints its X id in
// decimal on the first line of standard output, and draws until it is killed or its display goes:
//   test_window still W H RRGGBB    one colour, drawn once (and again on exposure)
//   test_window bar W H RRGGBB      that colour with a white bar 40 px wide moving 4 px every 16 ms
//                                   (faster than any capture, so every grab finds it moved)
//   test_window flash W H RRGGBB    black, turning that colour for 100 ms once a second; each
//                                   flash prints "flash <CLOCK_MONOTONIC ns>" once it is drawn
//   test_window noise W H RRGGBB [MS]  grey noise around that colour, new every MS ms (45 when
//                                   not given): a picture an encoder cannot predict, at fewer
//                                   pictures a second than the capture takes
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void fill(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, std::uint32_t rgb, int x, int y, int width, int height) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                            static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, w, gc, 1, &r);
}

// Waits until the server has done everything asked so far.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// Fills the whole window with grey noise of +-48 around rgb: drawn into the pixmap in bands that
// stay under the core protocol's request size, then copied at once, so a grab never finds half
// a picture.
void noise(xcb_connection_t* c, xcb_window_t w, xcb_pixmap_t pixmap, xcb_gcontext_t gc, std::uint8_t depth, std::uint32_t rgb,
           int width, int height, std::vector<std::uint32_t>& pixels, std::uint32_t& seed) {
    const int rows = std::max(1, 60000 / std::max(1, width));
    pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
    for (int y = 0; y < height; y += rows) {
        const int band = std::min(rows, height - y);
        for (std::size_t i = 0; i < static_cast<std::size_t>(width) * static_cast<std::size_t>(band); ++i) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            const int d = static_cast<int>(seed % 97) - 48;
            std::uint32_t p = 0;
            for (int shift : {0, 8, 16}) p |= static_cast<std::uint32_t>(std::clamp(static_cast<int>((rgb >> shift) & 0xFF) + d, 0, 255)) << shift;
            pixels[i] = p;
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(band), 0,
                      static_cast<std::int16_t>(y), 0, depth, static_cast<std::uint32_t>(width * band * 4),
                      reinterpret_cast<const std::uint8_t*>(pixels.data()));
    }
    xcb_copy_area(c, pixmap, w, gc, 0, 0, 0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: test_window still|bar|flash|noise W H RRGGBB [MS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const auto colour = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 16));
    int screenNum = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNum);
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "test_window: no display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNum; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {0x000000, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    xcb_map_window(c, win);
    xcb_flush(c);
    // A still window is drawn at its first exposure, before its id is given: a capture that
    // starts at once sees its colour, never the bare background.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
        const bool expose = (ev->response_type & 0x7F) == XCB_EXPOSE;
        std::free(ev);
        if (expose) break;
    }
    if (mode == "still") fill(c, win, gc, colour, 0, 0, width, height);
    sync(c);
    std::printf("%u\n", win);
    std::fflush(stdout);

    int bar = 0;
    const int noiseMs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 45;
    std::vector<std::uint32_t> pixels;
    std::uint32_t seed = 2463534242u;
    std::uint64_t noiseAt = nowNs();
    xcb_pixmap_t pixmap = 0;
    if (mode == "noise") {
        pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pixmap, win, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    }
    std::uint64_t flashAt = nowNs() + 1000000000ull;
    bool lit = false;
    for (;;) {
        bool redraw = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            if ((ev->response_type & 0x7F) == XCB_EXPOSE) redraw = true;
            std::free(ev);
        }
        if (xcb_connection_has_error(c) != 0) return 1;
        if (mode == "still") {
            if (redraw) fill(c, win, gc, colour, 0, 0, width, height);
        } else if (mode == "bar") {
            fill(c, win, gc, colour, 0, 0, width, height);
            fill(c, win, gc, 0xFFFFFF, bar, 0, 40, height);
            bar = (bar + 4) % (width > 40 ? width - 40 : 1);
        } else if (mode == "noise") {
            const std::uint64_t now = nowNs();
            if (now >= noiseAt) {
                noise(c, win, pixmap, gc, screen->root_depth, colour, width, height, pixels, seed);
                noiseAt += static_cast<std::uint64_t>(noiseMs) * 1000000ull;
                if (noiseAt < now) noiseAt = now + static_cast<std::uint64_t>(noiseMs) * 1000000ull;  // a stall skips, never bursts
            }
        } else {
            const std::uint64_t now = nowNs();
            if (!lit && now >= flashAt) {
                fill(c, win, gc, colour, 0, 0, width, height);
                sync(c);
                std::printf("flash %llu\n", static_cast<unsigned long long>(nowNs()));
                std::fflush(stdout);
                lit = true;
            } else if (lit && now >= flashAt + 100000000ull) {
                fill(c, win, gc, 0x000000, 0, 0, width, height);
                lit = false;
                flashAt += 1000000000ull;
            } else if (redraw) {
                fill(c, win, gc, lit ? colour : 0x000000, 0, 0, width, height);
            }
        }
        xcb_flush(c);
        ::usleep(mode == "bar" ? 16000 : mode == "noise" ? 2000 : 33000);
    }
}
