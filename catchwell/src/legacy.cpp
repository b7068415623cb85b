// Old-style promised URLs and Music lists: the Carbon pass, the AppKit item pass, the Music
// pass and AppKit's promised names, then the files are waited for on the legacy queue.

#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "events.h"
#include "receiver.h"

namespace catchwell {

namespace {

// Every wait below is counted in polls of this interval, and the counts that follow are multiples
// of it.
constexpr std::chrono::milliseconds poll_interval{250};
// Bounds settled(): 1200 polls of 250 ms make 300 s before a file that keeps changing or stays
// empty is given up.
constexpr int settle_polls = 1200;     // about 5 minutes for a file to settle
constexpr int settle_agreements = 3;   // the same size on four polls in a row
constexpr int missing_polls = 16;      // 4 s for a promised file to show up before copying

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Sizes the text with a first vsnprintf on a null buffer, then writes into a string of exactly
// that length. A negative count from an encoding error gives an empty string.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The sizing call consumes args, so the second call needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        // size()+1 lets vsnprintf write its terminator into the slot std::string keeps after the
        // last character.
        std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    }
    va_end(again);
    return out;
}

// The length of the UTF-8 sequence that starts with lead, 0 when lead cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so they are refused. Continuation
    // bytes 0x80–0xBF fail every test here and give 0.
    if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    // Leads above 0xF4 would encode beyond U+10FFFF.
    if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// bytes as UTF-8 text; none when they are not valid UTF-8.
std::optional<std::string> utf8_text(const std::string& bytes) {
    // Walks one sequence at a time. An empty string passes and comes back empty, so callers test
    // for emptiness themselves.
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(static_cast<unsigned char>(bytes[i]));
        // A sequence cut off at the end, such as a lone 0xE2, fails here.
        if (n == 0 || i + n > bytes.size()) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k) {
            // Each byte after the lead must have the form 10xxxxxx.
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return std::nullopt;
        }
        i += n;
    }
    return bytes;
}

// The first count characters of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t c = 0; c < count && i < text.size(); ++c) {
        // Counts characters, not bytes: for "héllo" with count 2 this stops after byte 3. Taking
        // at least 1 makes a bad lead still advance, so the loop always ends.
        i += std::max<std::size_t>(sequence_length(static_cast<unsigned char>(text[i])), 1);
    }
    // min trims the result when the last sequence claims more bytes than remain.
    return text.substr(0, std::min(i, text.size()));
}

// The path of URL bytes read from a pasteboard; none when they are no usable file URL.
std::optional<std::string> path_of_url_data(const std::optional<std::string>& data) {
    // Each step refuses an empty result as well as a missing one, so "" never reaches the caller
    // as a path.
    if (!data || data->empty()) return std::nullopt;
    auto text = utf8_text(*data);
    if (!text || text->empty()) return std::nullopt;
    auto path = path_of_file_url(*text);
    if (!path || path->empty()) return std::nullopt;
    return path;
}

std::optional<std::string> item_data(const dd::Pasteboard& pb, std::size_t index, const char* type) {
    auto read = pb.itemData(index, type);
    // A read that raised counts as no data, so that item is treated like one without the type.
    return read.raised ? std::nullopt : read.value;
}

// Totals over every item of one drop. tracks counts the track dictionaries, and elsewhere counts
// those of them that gave no readable local file.
struct MusicTracks {
    std::size_t tracks = 0;
    std::size_t elsewhere = 0;  // not on this Mac
};

// Adds the readable tracks of a Music description to paths.
void read_music(const std::string& bytes, std::vector<std::string>& paths, MusicTracks& counts) {
    // libplist takes a 32-bit length, so larger descriptions are skipped like empty ones.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return;
    plist_t root = nullptr;
    // When the bytes are not a property list, root stays null and nothing is counted.
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr) return;
    // Only a dictionary root holding a "Tracks" dictionary is read; anything else adds nothing.
    plist_t tracks = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "Tracks") : nullptr;
    if (tracks != nullptr && plist_get_node_type(tracks) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(tracks, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            // At the end, value comes back null. key is freed on every turn, including that last
            // one.
            plist_dict_next_item(tracks, it, &key, &value);
            std::free(key);
            if (value == nullptr) break;
            // Entries that are not dictionaries are neither counted nor reported.
            if (plist_get_node_type(value) != PLIST_DICT) continue;
            ++counts.tracks;
            std::optional<std::string> path;
            plist_t location = plist_dict_get_item(value, "Location");
            if (location != nullptr && plist_get_node_type(location) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(location, &text);
                if (text != nullptr) path = path_of_file_url(text);
                std::free(text);
            }
            // A track with no Location string, no file URL or no read access counts as elsewhere.
            // For example, 5 tracks with 3 readable give tracks 5 and elsewhere 2.
            if (path && !path->empty() && ::access(path->c_str(), R_OK) == 0) {
                paths.push_back(*path);
            } else {
                ++counts.elsewhere;
            }
        }
        std::free(it);
    }
    // Freeing the root also frees the Tracks and Location nodes, which were only borrowed.
    plist_free(root);
}

// "name N.ext" for the Nth file of a drop whose name was taken.
std::string numbered(const std::string& name, int n) {
    // The number goes before the last extension: ("a.tar.gz", 2) gives "a.tar 2.gz". A name whose
    // only dot leads, like ".env", gets " 2" at the end.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + " " + std::to_string(n);
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

}  // namespace

bool settled(const DropFolder& folder, const std::string& name) {
    std::uint64_t previous = 0;
    int agreements = 0;
    for (int poll = 0; poll < settle_polls; ++poll) {
        // A missing or non-regular file reads as size 0.
        const std::uint64_t size = folder.regular_size(name).value_or(0);
        // previous starts at 0 and a size of 0 never agrees. So sizes 0, 10, 10, 10, 10 give
        // agreements 0, 0, 1, 2, 3 and return true on the fifth poll; any change starts the count
        // over.
        agreements = (size == previous && size != 0) ? agreements + 1 : 0;
        if (agreements == settle_agreements) return true;
        previous = size;
        // No sleep follows the last poll, so false comes back right away.
        if (poll + 1 < settle_polls) sleep_for(poll_interval);
    }
    return false;
}

// Works in two modes. With paths, each one ends in exactly one file event or one failure event.
// With none, it watches the folder for a file the sending application may still be downloading.
void finish_legacy(const LegacyJob& job) {
    const DropFolder& folder = *job.folder;
    // The trailing slash keeps a sibling such as "<folder>2/x" from counting as inside.
    const std::string inside = folder.path() + "/";
    const auto fail = [&](const std::string& text) { post(event_failure, text, job.id, job.at.x, job.at.y); };
    if (!job.paths.empty()) {
        std::set<std::string> used;
        for (const std::string& p : job.paths) {
            // Normalising removes "." and ".." first, so "<folder>/../x" is treated as outside.
            const std::string standard = std::filesystem::path(p).lexically_normal().string();
            std::string name;
            if (standard.rfind(inside, 0) == 0) {
                // Inside paths are files the promising application wrote straight into the folder;
                // only their name relative to it is kept.
                name = standard.substr(inside.size());
                if (!safe_name(name)) {
                    fail("the file could not be copied");
                    continue;
                }
                if (used.count(name) != 0) {
                    // Named twice for one drop: one file already reported stands for two.
                    fail("the file never came");
                    continue;
                }
            } else {
                // Outside paths, such as Music's track files, are copied in under their last
                // component.
                name = last_component(standard);
                if (!safe_name(name)) {
                    fail("the file could not be copied");
                    continue;
                }
                if (used.count(name) != 0) {
                    // A second track of the same name: copied beside the first, never over it.
                    int n = 2;
                    while (used.count(numbered(name, n)) != 0 || !folder.missing(numbered(name, n))) ++n;
                    // Takes the lowest n from 2 that is neither used in this drop nor present in
                    // the folder. A third "a.mp3" becomes "a 3.mp3" when "a 2.mp3" already exists.
                    name = numbered(name, n);
                } else {
                    // The first time a name appears, its file may still be on its way from the
                    // promising application, so up to 16 polls (4 s) pass before copying. A
                    // numbered duplicate needs no wait.
                    for (int i = 0; i < missing_polls && folder.missing(name); ++i) sleep_for(poll_interval);
                }
                // Copies only when the file is still absent after the wait.
                if (folder.missing(name)) {
                    auto error = folder.copy_in(standard, name);
                    // An error is ignored when the file turned up anyway. An empty error text
                    // falls back to the general message.
                    if (error.has_value() && folder.missing(name)) {
                        fail(error->empty() ? "the file could not be copied" : *error);
                        continue;
                    }
                }
            }
            // The name is recorded before settling, so a later path with the same name is numbered
            // or refused even when this one never settles.
            used.insert(name);
            if (settled(folder, name)) {
                post(event_file, folder.child(name), job.id, job.at.x, job.at.y);
            } else {
                fail("the file never came");
            }
        }
        return;
    }
    // 60000 ms / 250 ms gives 240 polls. A wait shorter than one interval still gets one look.
    const auto polls = std::max<long long>(job.cloud_wait / poll_interval, 1);
    for (long long i = 0; i < polls; ++i) {
        const auto names = folder.entries();
        // Hidden entries are skipped. Only the first visible entry, in the order entries()
        // returns, is watched.
        auto it = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.front() != '.'; });
        if (it != names.end()) {
            if (settled(folder, *it)) {
                post(event_file, folder.child(*it), job.id, job.at.x, job.at.y);
                return;
            }
            // A file that appeared but never settled also ends the wait as a failure.
            break;
        }
        sleep_for(poll_interval);
    }
    // Only this mode removes the folder. With paths, the folder stays, holding the reported files.
    folder.remove();
    fail("in the cloud: download it in Music first");
}

bool perform_legacy(const dd::DraggingInfo& info, double id, Position at) {
    const dd::Pasteboard& pb = *info.pasteboard;
    const auto emit = [&](std::int32_t kind, const std::string& text) { post(kind, text, id, at.x, at.y); };
    // Reported first, before any pass runs, with the item count raised to at least 1.
    emit(event_drop, format("%lu %s", static_cast<unsigned long>(std::max<std::size_t>(pb.itemCount(), 1)),
                            dd::promised_url_type));
    std::string why;
    std::shared_ptr<DropFolder> folder = DropFolder::make(why);
    if (folder == nullptr) {
        // Still answers true: the drop counts as handled and its failure is reported.
        emit(event_failure, why.empty() ? "no folder to receive it in" : why);
        return true;
    }

    std::vector<std::string> paths;
    // Carbon pass: the promising application writes each file at the paste location when its
    // promised URL is asked for; this may wait on that application.
    dd::PasteboardRef ref = nullptr;
    // Opens a second handle on the same drag pasteboard, by name.
    const dd::OSStatus create = dd::PasteboardCreate(pb.name(), &ref);
    // Only the Carbon pass is timed, including any wait on the promising application.
    const auto start = std::chrono::steady_clock::now();
    std::size_t items = 0;
    dd::OSStatus last = 0;
    if (create == dd::noErr) {
        dd::PasteboardSynchronize(ref);
        // Set before the flavor data is asked for, since asking is what makes the promising
        // application write into the folder.
        dd::PasteboardSetPasteLocation(ref, folder->path());
        dd::PasteboardGetItemCount(ref, &items);
        // Carbon items are numbered from 1.
        for (std::size_t i = 1; i <= items; ++i) {
            dd::PasteboardItemID item = 0;
            last = dd::PasteboardGetItemIdentifier(ref, i, &item);
            // A failing item is skipped; last keeps the latest status for the log line.
            if (last != dd::noErr) continue;
            std::string data;
            last = dd::PasteboardCopyItemFlavorData(ref, item, dd::promised_url_type, &data);
            if (last != dd::noErr) continue;
            if (auto path = path_of_url_data(data)) paths.push_back(*path);
        }
        dd::PasteboardRelease(ref);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    // One log line names the pass that found files and, when none did, what each item held.
    std::string line;
    std::size_t refused_names = 0;
    if (!paths.empty()) {
        line = format("pasteboard %s: %lu item(s), %lu promised url(s) in %.0f ms", pb.name().c_str(),
                      static_cast<unsigned long>(items), static_cast<unsigned long>(paths.size()), ms);
    } else {
        // Only reached when the Carbon pass found nothing. The passes below run in order and stop
        // at the first one that yields paths.
        const std::string first = format("pasteboard %s: create %d, %lu item(s), last %d, %.0f ms", pb.name().c_str(),
                                         static_cast<int>(create), static_cast<unsigned long>(items),
                                         static_cast<int>(last), ms);
        std::vector<std::string> notes;
        // AppKit items are numbered from 0. The same promised URL type is read again this way for
        // each item.
        for (std::size_t i = 0; i < pb.itemCount(); ++i) {
            const auto url = item_data(pb, i, dd::promised_url_type);
            if (auto path = path_of_url_data(url)) paths.push_back(*path);
            const auto contents = item_data(pb, i, dd::promise_contents_type);
            // Text is shown only when it is valid UTF-8, cut to 200 and 120 characters; otherwise
            // "-" is shown.
            const auto url_text = url && !url->empty() ? utf8_text(*url) : std::nullopt;
            const auto contents_text = contents && !contents->empty() ? utf8_text(*contents) : std::nullopt;
            notes.push_back(format("item types [%s] url-data %lu %s contents %lu %s", joined(pb.itemTypes(i), ",").c_str(),
                                   static_cast<unsigned long>(url ? url->size() : 0),
                                   url_text ? first_chars(*url_text, 200).c_str() : "-",
                                   static_cast<unsigned long>(contents ? contents->size() : 0),
                                   contents_text ? first_chars(*contents_text, 120).c_str() : "-"));
        }
        if (!paths.empty()) {
            line = first + "; AppKit item: " + joined(notes, " | ");
        } else {
            // A fresh Carbon handle lists the first item's flavors for the log. It is tried only
            // when the first create worked.
            if (create == dd::noErr && dd::PasteboardCreate(pb.name(), &ref) == dd::noErr) {
                dd::PasteboardSynchronize(ref);
                dd::PasteboardItemID item = 0;
                std::vector<std::string> flavors;
                if (dd::PasteboardGetItemIdentifier(ref, 1, &item) == dd::noErr &&
                    dd::PasteboardCopyItemFlavors(ref, item, &flavors) == dd::noErr) {
                    notes.push_back("carbon flavors [" + joined(flavors, ",") + "]");
                }
                dd::PasteboardRelease(ref);
            }
            line = first + "; " + joined(notes, " | ");
            MusicTracks music;
            // Each item's Music description adds to the same paths and counts.
            for (std::size_t i = 0; i < pb.itemCount(); ++i) {
                if (auto data = item_data(pb, i, dd::music_type)) read_music(*data, paths, music);
            }
            // Any track dictionary claims the drop for the Music pass, even when no track is on
            // this Mac.
            if (!paths.empty() || music.tracks > 0) {
                line = format("Music's list: %lu track(s), %lu on this Mac, %lu in the cloud only; %s",
                              static_cast<unsigned long>(music.tracks), static_cast<unsigned long>(paths.size()),
                              static_cast<unsigned long>(music.elsewhere), line.c_str());
                // This suffix is how the cloud case is recognised below: tracks were seen, but
                // none is local.
                if (paths.empty() && music.elsewhere > 0) line += " (CLOUD)";
            } else {
                // Asks the sending application to place its files into the folder. A raised call
                // counts as no names.
                auto names = pb.namesOfPromisedFilesDroppedAtDestination(folder->path());
                const std::vector<std::string> found = names.raised ? std::vector<std::string>{} : names.value;
                for (const auto& n : found) {
                    // Refused names are counted and reported after the log line, one failure each.
                    if (safe_name(n)) {
                        // These paths lie inside the folder, so finish_legacy waits for them in
                        // place.
                        paths.push_back(folder->child(n));
                    } else {
                        ++refused_names;
                    }
                }
                line = format("%s; AppKit names: %lu", line.c_str(), static_cast<unsigned long>(found.size()));
            }
        }
    }
    emit(event_log, line);
    for (std::size_t i = 0; i < refused_names; ++i) emit(event_failure, "the file could not be copied");

    // Only the Music pass appends "(CLOUD)", so its presence at the end marks a drop whose tracks
    // are all elsewhere.
    const bool cloud = line.size() >= 7 && line.compare(line.size() - 7, 7, "(CLOUD)") == 0;
    if (!paths.empty() || cloud) {
        // With no paths, which is the cloud case, finish_legacy watches the folder for up to 60 s.
        LegacyJob job{folder, paths, std::chrono::milliseconds(60000), id, at};
        // The job is copied into the closure, and its shared folder stays alive until the job
        // runs. A false from run_on_legacy falls through to the failure below.
        if (run_on_legacy([job] { finish_legacy(job); })) {
            return true;
        }
    }
    // Reached when there are no files to wait for or no queue to wait on; the drop still counts as
    // handled.
    folder->remove();
    emit(event_failure, "the drag carried no file");
    return true;
}

}  // namespace catchwell
