// HTTP downloads.
//
// A server may name an HTTP server holding its files ("dlserver=" in its
// connect reply). The precache walk then offers every missing file to a
// queue here instead of fetching it over the game connection; up to
// cl_http_max_connections transfers run at once, driven from the client
// frame through libcurl's multi interface (polled, never on a thread of
// ours). File lists (".filelist": the game directory's, then each map's)
// name extra files; a pack archive in a list goes first, runs alone and
// restarts the filesystem once it is in.
//
// The HTTP server is outside input, like the game server:
//   - every name goes through the same checks as a game-connection download
//     (CL_CheckDownloadName), list lines through stricter ones as well, and a
//     pack archive's members are checked before the pack takes its name;
//   - a body goes to "<name>.tmp" and is renamed only when the transfer ended
//     cleanly with exactly the bytes announced; anything else deletes it;
//   - sizes are capped (announced and received), a stalled transfer times
//     out, and only http and https are spoken, redirects included, which
//     must stay on the server's own scheme, host and port;
//   - any failure but a missing file (404) ends HTTP for the connection: the
//     walk starts again and fetches what is still missing over the game
//     connection.
//
// Index of this file:
//   state
//   names and URLs
//   callbacks
//   starting a transfer
//   finishing a transfer
//   file lists
//   the operations
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include <unistd.h>

#include "client/client.h"
#include "filesystem/filesystem.h"

namespace {

// ---------------------------------------------------------------------------
// State

constexpr int MAX_SLOTS = 4;
constexpr int QUEUE_PATH = 64;  // at most 63 characters
constexpr int URL_BYTES = 576;
constexpr size_t LIST_FIRST_BLOCK = 131072;
// A file list names files, a few kilobytes; a bigger one is not a list.
constexpr size_t MAX_LIST_BYTES = 1 << 20;
// The same limit as the game-connection transfer: no level needs more.
constexpr uint64_t MAX_FILE_BYTES = 256ull << 20;
// An error page longer than this is no plain "not found".
constexpr int64_t MAX_404_BODY = 512;
constexpr int MAX_REDIRECTS = 5;
constexpr long CONNECT_TIMEOUT_S = 10;
constexpr int CLC_STRINGCMD = 4;

enum entry_state { ENTRY_WAITING, ENTRY_TRANSFERRING, ENTRY_FINISHED };

struct queue_entry {
    char path[QUEUE_PATH];
    int state = ENTRY_WAITING;
};

struct http_slot {
    CURL* curl = nullptr;  // kept between transfers
    char temp_name[QUEUE_PATH + 8] = {};  // game-relative "<path>.tmp"; "" for a file list
    FILE* file = nullptr;
    queue_entry* entry = nullptr;
    uint64_t announced = 0;  // Content-Length of the final response
    bool has_length = false;
    bool encoded = false;     // a Content-Encoding: the body inflates past its length
    int status = 0;           // of the response whose headers are being read
    int64_t position = 0;     // body bytes received (as written)
    bool excess = false;      // the server sent more than it announced
    char refusal[160] = {};   // why a callback stopped the transfer ("" when none did)
    char url[URL_BYTES] = {};
    char* buffer = nullptr;   // a file list's body
    size_t length = 0, capacity = 0;
};

struct http_state {
    CURLM* multi = nullptr;
    std::list<queue_entry> queue;  // in request order; nodes stay put while slots point at them
    http_slot slots[MAX_SLOTS];
    int pending = 0;  // queued entries not finished
    int active = 0;   // transfers running
    int abort = 0;    // 0, or 2 after a cancel or a fatal error
    bool pack_running = false;
    bool want_lists = false;
    bool global_started = false;
    bool cleaned_up = false;  // the full clean-up ran
    // The server's scheme, host and port: redirects must keep them.
    char origin[256] = {};
};

http_state http;
cvar_record* cl_http_timeout;

bool ends_with_nocase(const char* text, const char* tail) {
    const size_t n = strlen(text), m = strlen(tail);
    return n >= m && !Com_StrCaseCmp(text + n - m, tail);
}

int max_connections() {
    return cl_http_max_connections ? std::clamp(cl_http_max_connections->integer, 1, MAX_SLOTS) : 2;
}

void write_string_command(const char* text) {
    if (!cls.netchan.message.data) return;
    MSG_WriteByte(&cls.netchan.message, CLC_STRINGCMD);
    MSG_WriteString(&cls.netchan.message, text);
}

// ---------------------------------------------------------------------------
// Names and URLs

// "scheme://host:port" of a URL, lowered, into out; false when it has none
// or is not http or https.
bool url_origin(const char* url, char* out, size_t size) {
    out[0] = 0;
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        (!Com_StrCaseCmp(scheme, "http") || !Com_StrCaseCmp(scheme, "https"))) {
        ok = Com_FormatBuf(out, size, "%s://%s:%s", scheme, host, port) < static_cast<int>(size);
        for (char* p = out; *p; p++)
            if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    if (!ok) out[0] = 0;
    return ok;
}

// `location` read against `base`: its origin, or "" when it cannot be read.
bool redirect_origin(const char* base, const char* location, char* out, size_t size) {
    out[0] = 0;
    CURLU* u = curl_url();
    if (!u) return false;
    char* full = nullptr;
    bool ok = curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
              curl_url_set(u, CURLUPART_URL, location, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && url_origin(full, out, size);
    curl_free(full);
    curl_url_cleanup(u);
    return ok;
}

bool keep_in_url(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr(";/?:@&=+$,[]-_.!~*'()", c) != nullptr;
}

}  // namespace

bool CL_EscapeHTTPPath(const char* path, char* out, size_t size) {
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; p++) {
        const size_t need = keep_in_url(*p) ? 1 : 3;
        if (n + need >= size) {
            out[0] = 0;
            return false;
        }
        if (need == 1) {
            out[n++] = static_cast<char>(*p);
        } else {
            out[n++] = '%';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
        }
    }
    out[n] = 0;
    // Every "./" goes, as the server's paths never hold one.
    for (char* dot; (dot = strstr(out, "./"));) memmove(dot, dot + 2, strlen(dot + 2) + 1);
    return true;
}

namespace {

// The game directory's own name ("basekv" or the mod's): what the HTTP
// server's tree is laid out by. The local base directory never goes out.
const char* gamedir_name() {
    const char* dir = FS_Gamedir();
    const char* slash = strrchr(dir, '/');
    return slash ? slash + 1 : dir;
}

// What the server's lists are named after: the game directory the server
// announced, the base game's when it announced none.
const char* list_gamedir() { return cl.gamedir[0] ? cl.gamedir : BASEGAME; }

// A name the queue may hold, or why not: names we build for file lists,
// pack archives at the top of the game directory (from a list), and
// everything else under the game-connection checks.
const char* queue_refusal(const char* path) {
    if (strlen(path) >= static_cast<size_t>(QUEUE_PATH)) return "a name too long";
    if (ends_with_nocase(path, ".filelist")) return FS_CheckName(path);
    if (ends_with_nocase(path, ".pak") && !strchr(path, '/')) {
        if (strstr(path, "..") || strchr(path, '\\') || path[0] == '.') return "a bad pack name";
        return FS_CheckName(path);
    }
    return CL_CheckDownloadName(path);
}

// ---------------------------------------------------------------------------
// Callbacks (they touch only their slot and the download meter fields, and
// call nothing that can raise an error)

size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* slot = static_cast<http_slot*>(user);
    const size_t bytes = size * count;
    char line[1024];
    const size_t n = std::min(bytes, sizeof line - 1);
    memcpy(line, data, n);
    line[n] = 0;
    if (!Com_StrNCaseCmp(line, "HTTP/", 5)) {
        // A new response (a redirect's, then the next): its own headers.
        const char* code = strchr(line, ' ');
        slot->status = code ? atoi(code + 1) : 0;
        slot->has_length = slot->encoded = false;
        slot->announced = 0;
    } else if (n > 16 && !Com_StrNCaseCmp(line, "Content-Length: ", 16)) {
        char* end = nullptr;
        const unsigned long long value = strtoull(line + 16, &end, 10);
        slot->announced = value;
        slot->has_length = end != line + 16;
        const uint64_t cap = slot->file ? MAX_FILE_BYTES : MAX_LIST_BYTES;
        if (slot->has_length && value > cap && slot->status == 200) {
            Com_FormatBuf(slot->refusal, sizeof slot->refusal, "the server announces %llu bytes, more than %llu",
                          value, static_cast<unsigned long long>(cap));
            return 0;
        }
    } else if (!Com_StrNCaseCmp(line, "Content-Encoding:", 17)) {
        slot->encoded = true;
    } else if (!Com_StrNCaseCmp(line, "Location:", 9) && slot->status >= 300 && slot->status < 400) {
        char* target = line + 9;
        while (*target == ' ' || *target == '\t') target++;
        for (char* end = target + strlen(target); end > target && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ');)
            *--end = 0;
        char* current = nullptr;
        curl_easy_getinfo(slot->curl, CURLINFO_EFFECTIVE_URL, &current);
        char origin[256];
        if (!current || !redirect_origin(current, target, origin, sizeof origin) || strcmp(origin, http.origin)) {
            Com_FormatBuf(slot->refusal, sizeof slot->refusal, "a redirect away from %s", http.origin);
            return 0;
        }
    }
    return bytes;
}

// Whether `more` body bytes still fit: the announced length (an unencoded
// body), and the cap.
bool body_fits(http_slot* slot, size_t more) {
    const uint64_t after = static_cast<uint64_t>(slot->position) + more;
    if (slot->has_length && !slot->encoded && after > slot->announced) {
        slot->excess = true;
        Com_FormatBuf(slot->refusal, sizeof slot->refusal, "more bytes than the %llu announced",
                      static_cast<unsigned long long>(slot->announced));
        return false;
    }
    const uint64_t cap = slot->file ? MAX_FILE_BYTES : MAX_LIST_BYTES;
    if (after > cap) {
        Com_FormatBuf(slot->refusal, sizeof slot->refusal, "a body past %llu bytes", static_cast<unsigned long long>(cap));
        return false;
    }
    return true;
}

size_t file_callback(char* data, size_t size, size_t count, void* user) {
    auto* slot = static_cast<http_slot*>(user);
    const size_t bytes = size * count;
    // An error page is no file: kept out of it (its size still counts).
    if (slot->status != 200) {
        slot->position += static_cast<int64_t>(bytes);
        return bytes;
    }
    if (!body_fits(slot, bytes)) return 0;
    if (fwrite(data, 1, bytes, slot->file) != bytes) {
        Com_FormatBuf(slot->refusal, sizeof slot->refusal, "the file could not be written");
        return 0;
    }
    slot->position += static_cast<int64_t>(bytes);
    return bytes;
}

size_t list_callback(char* data, size_t size, size_t count, void* user) {
    auto* slot = static_cast<http_slot*>(user);
    const size_t bytes = size * count;
    if (!body_fits(slot, bytes)) return 0;
    if (!slot->buffer) {
        slot->capacity = std::max(bytes + 1, LIST_FIRST_BLOCK);
        slot->buffer = static_cast<char*>(malloc(slot->capacity));
        if (!slot->buffer) return 0;
    }
    if (slot->length + bytes + 1 > slot->capacity) {
        size_t grown = slot->capacity;
        while (slot->length + bytes + 1 > grown) grown *= 2;
        char* bigger = static_cast<char*>(realloc(slot->buffer, grown));
        if (!bigger) return 0;
        slot->buffer = bigger;
        slot->capacity = grown;
    }
    memcpy(slot->buffer + slot->length, data, bytes);
    slot->length += bytes;
    slot->buffer[slot->length] = 0;
    slot->position += static_cast<int64_t>(bytes);
    return bytes;
}

// The library stops reading a body at its announced length and drops the
// rest; it says so only in its own trace, which is where it is caught.
int trace_callback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    constexpr char EXCESS[] = "Excess found";
    if (type == CURLINFO_TEXT && size >= sizeof EXCESS - 1 && !memcmp(data, EXCESS, sizeof EXCESS - 1)) {
        auto* slot = static_cast<http_slot*>(user);
        slot->excess = true;
        if (!slot->refusal[0])
            Com_FormatBuf(slot->refusal, sizeof slot->refusal, "more bytes than the %llu announced",
                          static_cast<unsigned long long>(slot->announced));
    }
    return 0;
}

int progress_callback(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* slot = static_cast<http_slot*>(user);
    if (http.abort) return http.abort;
    if (!slot->entry) return 0;
    Com_StrCopy(cls.downloadname, slot->entry->path, sizeof cls.downloadname);
    cls.downloadposition = static_cast<int32_t>(std::min<curl_off_t>(now, INT32_MAX));
    cls.downloadpercent = total > 0 ? static_cast<int32_t>(std::min<curl_off_t>(now * 100 / total, 100)) : 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Starting a transfer

void delete_temp(http_slot* slot) {
    if (slot->file) {
        fclose(slot->file);
        slot->file = nullptr;
    }
    if (slot->temp_name[0]) {
        char path[MAX_OSPATH];
        if (FS_WritePath(slot->temp_name, path, sizeof path)) FS_RemoveFile(path);
    }
    slot->temp_name[0] = 0;
}

void free_list_buffer(http_slot* slot) {
    free(slot->buffer);
    slot->buffer = nullptr;
    slot->length = slot->capacity = 0;
}

void continue_walk_if_idle();

// An entry that could not start is finished, and no longer pending.
void start_failed(queue_entry* entry) {
    entry->state = ENTRY_FINISHED;
    if (http.pending > 0) http.pending--;
    continue_walk_if_idle();
}

void start_transfer(queue_entry* entry, http_slot* slot) {
    char url_path[URL_BYTES];
    const bool list = ends_with_nocase(entry->path, ".filelist");
    slot->temp_name[0] = 0;
    if (list) {
        CL_EscapeHTTPPath(entry->path, url_path, sizeof url_path);
    } else {
        char remote[MAX_OSPATH];
        Com_FormatBuf(remote, sizeof remote, "%s/%s", gamedir_name(), entry->path);
        CL_EscapeHTTPPath(remote, url_path, sizeof url_path);
        Com_FormatBuf(slot->temp_name, sizeof slot->temp_name, "%s.tmp", entry->path);
        slot->file = FS_OpenWriteStdio(slot->temp_name, "wb");
        if (!slot->file) {
            Com_Print("CL_StartHTTPDownload: Couldn't open %s for writing.\n", slot->temp_name);
            slot->temp_name[0] = 0;
            start_failed(entry);
            return;
        }
    }

    slot->announced = 0;
    slot->has_length = slot->encoded = slot->excess = false;
    slot->status = 0;
    slot->position = 0;
    slot->refusal[0] = 0;
    free_list_buffer(slot);
    slot->entry = entry;
    if (!slot->curl) slot->curl = curl_easy_init();
    if (!slot->curl || Com_FormatBuf(slot->url, sizeof slot->url, "%s%s", cls.downloadServer, url_path) >=
                           static_cast<int>(sizeof slot->url)) {
        Com_Print("CL_StartHTTPDownload: no transfer for %s\n", entry->path);
        delete_temp(slot);
        slot->entry = nullptr;
        start_failed(entry);
        return;
    }

    CURL* c = slot->curl;
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, slot);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, list ? list_callback : file_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, slot);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, slot);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, trace_callback);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, slot);
    // Always set: an empty one also keeps the environment's proxy out.
    curl_easy_setopt(c, CURLOPT_PROXY, cl_http_proxy ? cl_http_proxy->string : "");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    // A server that stops sending (or drips a byte now and then) gives the
    // slot back after cl_http_timeout seconds.
    const long stall = cl_http_timeout ? std::max(1L, static_cast<long>(cl_http_timeout->integer)) : 30L;
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 16L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
    const cvar_record* version = Cvar_Find("version");
    curl_easy_setopt(c, CURLOPT_USERAGENT, version ? version->string : "tarnex2");
    curl_easy_setopt(c, CURLOPT_REFERER, cls.downloadReferer);
    curl_easy_setopt(c, CURLOPT_URL, slot->url);

    if (curl_multi_add_handle(http.multi, c) != CURLM_OK) {
        Com_Print("curl_multi_add_handle: error\n");
        delete_temp(slot);
        slot->entry = nullptr;
        start_failed(entry);
        return;
    }
    http.active++;
    Com_DPrint("CL_StartHTTPDownload: Fetching %s...\n", slot->url);
    entry->state = ENTRY_TRANSFERRING;
}

bool slot_free(const http_slot& slot) { return !slot.entry || slot.entry->state == ENTRY_FINISHED; }

void start_next() {
    if (http.abort || http.pack_running || http.active >= max_connections()) return;
    queue_entry* entry = nullptr;
    for (queue_entry& e : http.queue)
        if (e.state == ENTRY_WAITING) {
            entry = &e;
            break;
        }
    if (!entry) return;
    for (http_slot& slot : http.slots)
        if (slot_free(slot)) {
            // A pack may change what else is needed: it runs alone.
            if (ends_with_nocase(entry->path, ".pak")) http.pack_running = true;
            start_transfer(entry, &slot);
            if (entry->state != ENTRY_TRANSFERRING && ends_with_nocase(entry->path, ".pak")) http.pack_running = false;
            return;
        }
}

// ---------------------------------------------------------------------------
// Finishing a transfer

void parse_file_list(char* text);

// Every waiting entry finished; HTTP off once nothing runs; the walk starts
// again from its beginning, over the game connection.
void fall_back() {
    http.abort = 2;
    http.pack_running = false;
    for (queue_entry& e : http.queue)
        if (e.state == ENTRY_WAITING) e.state = ENTRY_FINISHED;
    http.pending = 0;
    if (!http.active) cls.downloadServer[0] = 0;
    CL_RestartPrecacheWalk();
}

// Why a finished pack may not be mounted, or null: the directory of a pack
// archive read from the file, every member inside it and named as a
// download may be.
const char* pack_refusal(const char* temp_name, char* why, size_t size) {
    char path[MAX_OSPATH];
    if (!FS_WritePath(temp_name, path, sizeof path)) return "no path";
    FILE* f = fopen(path, "rb");
    if (!f) return "it cannot be read";
    const char* result = nullptr;
    uint8_t header[12];
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    auto le32 = [](const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    };
    if (length < 12 || fseek(f, 0, SEEK_SET) != 0 || fread(header, 1, 12, f) != 12 || memcmp(header, "PACK", 4)) {
        result = "not a pack archive";
    } else {
        const uint64_t dir = le32(header + 4), dir_length = le32(header + 8);
        if (dir_length % 64 || dir + dir_length > static_cast<uint64_t>(length) || dir_length / 64 > 65536 ||
            fseek(f, static_cast<long>(dir), SEEK_SET) != 0) {
            result = "a pack directory outside the file";
        } else {
            for (uint64_t i = 0; i < dir_length / 64 && !result; i++) {
                uint8_t member[64];
                if (fread(member, 1, 64, f) != 64) {
                    result = "a pack directory outside the file";
                    break;
                }
                const uint64_t offset = le32(member + 56), bytes = le32(member + 60);
                char name[57];
                memcpy(name, member, 56);
                name[56] = 0;
                if (offset + bytes > static_cast<uint64_t>(length)) {
                    result = "a member outside the file";
                } else if (const char* bad = CL_CheckDownloadName(name)) {
                    Com_FormatBuf(why, size, "member %s: %s", name, bad);
                    result = why;
                }
            }
        }
    }
    fclose(f);
    return result;
}

// Entries waiting for files the restarted filesystem now has are done.
void recheck_queue() {
    http.pending = 0;
    for (queue_entry& e : http.queue) {
        if (e.state != ENTRY_WAITING) continue;
        if (!ends_with_nocase(e.path, ".filelist") && FS_LoadFile(e.path, nullptr) >= 0)
            e.state = ENTRY_FINISHED;
        else
            http.pending++;
    }
}

enum outcome { OUTCOME_DONE, OUTCOME_MISSING, OUTCOME_FATAL };

// A finished transfer's fate from its result, response code and body size.
outcome judge(CURLcode result, long response, int64_t body, const char* refusal) {
    if (refusal[0]) return OUTCOME_FATAL;
    if (result == CURLE_OK || result == CURLE_HTTP_RETURNED_ERROR) {
        if (response == 404) return body > MAX_404_BODY ? OUTCOME_FATAL : OUTCOME_MISSING;
        if (response == 200) return OUTCOME_DONE;
    }
    return OUTCOME_FATAL;
}

void finish_one(CURLMsg* msg) {
    http_slot* slot = nullptr;
    for (http_slot& s : http.slots)
        if (s.curl == msg->easy_handle && s.entry && s.entry->state == ENTRY_TRANSFERRING) slot = &s;
    if (!slot) Com_Error(ERROR_DROP, "CL_FinishHTTPDownload: Handle not found");

    queue_entry* entry = slot->entry;
    const CURLcode result = msg->data.result;
    entry->state = ENTRY_FINISHED;
    if (slot->file) {
        if (fclose(slot->file) != 0 && !slot->refusal[0])
            Com_FormatBuf(slot->refusal, sizeof slot->refusal, "the file could not be written");
        slot->file = nullptr;
    }
    if (http.pending > 0) http.pending--;
    http.active--;
    cls.downloadname[0] = 0;
    cls.downloadposition = 0;
    cls.downloadpercent = 0;

    long response = 0;
    curl_easy_getinfo(slot->curl, CURLINFO_RESPONSE_CODE, &response);
    curl_off_t bytes = 0, micros = 0;
    curl_easy_getinfo(slot->curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    curl_easy_getinfo(slot->curl, CURLINFO_TOTAL_TIME_T, &micros);
    const bool pack = ends_with_nocase(entry->path, ".pak");
    // A body cut short is no file, whatever the transfer reported.
    if (result == CURLE_OK && response == 200 && slot->has_length && !slot->encoded &&
        static_cast<uint64_t>(slot->position) != slot->announced && !slot->refusal[0])
        Com_FormatBuf(slot->refusal, sizeof slot->refusal, "%lld bytes of the %llu announced",
                      static_cast<long long>(slot->position), static_cast<unsigned long long>(slot->announced));
    outcome fate = judge(result, response, slot->position, slot->refusal);
    curl_multi_remove_handle(http.multi, slot->curl);

    switch (fate) {
        case OUTCOME_MISSING:
            if (pack) http.pack_running = false;
            delete_temp(slot);
            Com_Print("HTTP(%s): 404 File Not Found [%d remaining files]\n", entry->path, http.pending);
            break;
        case OUTCOME_DONE: {
            if (slot->temp_name[0]) {
                char why[128];
                const char* refused = pack ? pack_refusal(slot->temp_name, why, sizeof why) : nullptr;
                char from[MAX_OSPATH], to[MAX_OSPATH];
                if (refused) {
                    Com_Print("Refusing the pack %s: %s\n", entry->path, refused);
                    delete_temp(slot);
                    http.pack_running = false;
                    break;
                } else if (!FS_WritePath(slot->temp_name, from, sizeof from) ||
                           !FS_WritePath(entry->path, to, sizeof to) || !FS_RenameFile(from, to)) {
                    Com_Print("Failed to rename %s for some odd reason...\n", slot->temp_name);
                    delete_temp(slot);
                }
                slot->temp_name[0] = 0;
                if (pack) {
                    if (!refused) {
                        CL_RestartFilesystem(true);
                        recheck_queue();
                    }
                    http.pack_running = false;
                }
            } else if (!http.abort && slot->buffer) {
                parse_file_list(slot->buffer);
            }
            const double seconds = static_cast<double>(micros) / 1e6;
            Com_Print("HTTP(%s): %.f bytes, %.2fkB/sec [%d remaining files]\n", entry->path, static_cast<double>(bytes),
                      seconds > 0 ? static_cast<double>(bytes) / 1024.0 / seconds : 0.0, http.pending);
            break;
        }
        case OUTCOME_FATAL:
            delete_temp(slot);
            if (http.abort) break;  // cancelled: nothing more to say
            if (slot->refusal[0])
                Com_Print("Fatal HTTP error: %s: %s\n", entry->path, slot->refusal);
            else if (response == 404)
                Com_Print("Oversized 404 body received (%lld bytes), aborting HTTP downloading.\n",
                          static_cast<long long>(slot->position));
            else if (result == CURLE_OK || result == CURLE_HTTP_RETURNED_ERROR)
                Com_Print("Fatal HTTP error: %s: response %ld\n", entry->path, response);
            else
                Com_Print("Fatal HTTP error: %s\n", curl_easy_strerror(result));
            fall_back();
            break;
    }
    free_list_buffer(slot);
}

void finish_transfers() {
    for (;;) {
        int left = 0;
        CURLMsg* msg = curl_multi_info_read(http.multi, &left);
        if (!msg) break;
        if (msg->msg != CURLMSG_DONE) {
            Com_Print("CL_FinishHTTPDownload: Got some weird message...\n");
            continue;
        }
        finish_one(msg);
        if (!http.multi) return;  // a filesystem restart's script set a new server
    }
    if (!http.active && http.abort) cls.downloadServer[0] = 0;
    continue_walk_if_idle();
}

// The walk goes on once HTTP has nothing left (and no transfer over the game
// connection is under way, which continues the walk itself).
void continue_walk_if_idle() {
    if (cls.state != ca_connected || cls.download || cls.downloadtempname[0]) return;
    if (!cls.downloadServer[0] || CL_PendingHTTPDownloads() == 0) CL_RequestNextDownload();
}

// ---------------------------------------------------------------------------
// File lists

const char* const LIST_KINDS[] = {"pcx", "wal", "wav", "md2", "sp2", "tga", "png", "jpg", "bsp", "ent", "txt", "dm2", "loc"};

bool path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The bytes of outside text fit to print: outside 32..126 become '?'.
const char* printable(const char* text) {
    static char out[QUEUE_PATH * 2];
    size_t n = 0;
    for (; text[n] && n < sizeof out - 1; n++) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = (c < 32 || c > 126) ? '?' : static_cast<char>(c);
    }
    out[n] = 0;
    return out;
}

void list_line(char* line) {
    // Only printable ASCII counts.
    char* w = line;
    for (const char* r = line; *r; r++)
        if (static_cast<unsigned char>(*r) >= 32 && static_cast<unsigned char>(*r) <= 127) *w++ = *r;
    *w = 0;
    if (!line[0] || strlen(line) >= static_cast<size_t>(QUEUE_PATH)) return;
    const char* dot = strrchr(line, '.');
    if (!dot || !dot[1]) return;
    char kind[16];
    Com_StrCopy(kind, dot + 1, sizeof kind);
    for (char* k = kind; *k; k++)
        if (*k >= 'A' && *k <= 'Z') *k = static_cast<char>(*k - 'A' + 'a');
    const bool pack = !strcmp(kind, "pak");
    if (pack) {
        Com_Print("NOTICE: Filelist is requesting a .pak file (%s)\n", printable(line));
    } else if (std::none_of(std::begin(LIST_KINDS), std::end(LIST_KINDS), [&](const char* k) { return !strcmp(k, kind); })) {
        Com_Print("WARNING: Illegal file type '%s' in filelist.\n", printable(line));
        return;
    }
    const bool here_only = line[0] == '@';
    if (here_only && pack) {
        Com_Print("WARNING: @ prefix used on a pak file (%s) in filelist.\n", printable(line));
        return;
    }
    char* path = here_only ? line + 1 : line;
    const size_t length = strlen(path);
    const bool has_slash = strchr(path, '/') != nullptr;
    if (!length || strstr(path, "..") || strstr(path, "//") || strchr(path, '\\') || !path_char(path[0]) ||
        !path_char(path[length - 1]) || has_slash == pack || FS_CheckName(path)) {
        Com_Print("WARNING: Illegal path '%s' in filelist.\n", printable(path));
        return;
    }
    if (pack) {
        char full[MAX_OSPATH];
        if (FS_ResolvePath(FS_Gamedir(), path, full, sizeof full) && access(full, F_OK) == 0) return;
        if (!CL_QueueHTTPDownload(path)) return;
        // Queued (or already there): first in the queue.
        for (auto it = http.queue.begin(); it != http.queue.end(); ++it)
            if (!strcmp(it->path, path)) {
                if (it->state == ENTRY_WAITING) http.queue.splice(http.queue.begin(), http.queue, it);
                break;
            }
        return;
    }
    if (const char* why = CL_CheckDownloadName(path)) {
        Com_Print("WARNING: Illegal path '%s' in filelist: %s.\n", printable(path), why);
        return;
    }
    if (FS_LoadFile(path, nullptr, here_only ? (FS_OUTSIDE_NAME | FS_GAME_ONLY) : FS_OUTSIDE_NAME) >= 0) return;
    CL_QueueHTTPDownload(path);
}

void parse_file_list(char* text) {
    for (char* line = text; line && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        list_line(line);
        line = end ? end + 1 : nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations

void CL_InitHTTPDownloads() {
    if (!http.global_started) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        http.global_started = true;
    }
    http.cleaned_up = false;
    if (!cl_http_timeout) cl_http_timeout = Cvar_Get("cl_http_timeout", "30", 0);
    Com_Print("%s initialized.\n", curl_version());
}

void CL_SetHTTPServer(const char* url) {
    CL_HTTP_Cleanup(false);
    http.queue.clear();
    if (http.multi) Com_Error(ERROR_DROP, "CL_SetHTTPServer: Still have old handle");
    if (!http.global_started) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        http.global_started = true;
    }
    http.cleaned_up = false;
    if (!cl_http_timeout) cl_http_timeout = Cvar_Get("cl_http_timeout", "30", 0);
    http.abort = http.pending = http.active = 0;
    http.pack_running = false;
    cls.downloadServer[0] = 0;
    // Only http and https, and a URL the library can read.
    if (!url_origin(url, http.origin, sizeof http.origin)) {
        Com_Print("Download server %s refused: not an http or https address\n", printable(url));
        return;
    }
    http.multi = curl_multi_init();
    if (!http.multi) return;
    Com_StrCopy(cls.downloadServer, url, sizeof cls.downloadServer);
}

int CL_QueueHTTPDownload(const char* path) {
    if (!cls.downloadServer[0] || !http.multi || http.abort || !cl_http_downloads || !cl_http_downloads->integer)
        return 0;
    if (const char* why = queue_refusal(path)) {
        Com_DPrint("HTTP: not queueing %s: %s\n", printable(path), why);
        return 0;
    }
    const bool first = http.queue.empty();
    if (first) http.want_lists = cl_http_filelists && cl_http_filelists->integer;
    for (const queue_entry& e : http.queue)
        if (!strcmp(e.path, path)) return 1;
    queue_entry entry;
    Com_StrCopy(entry.path, path, sizeof entry.path);
    http.queue.push_back(entry);
    // Counted before the lists it brings: they follow it in the queue.
    http.pending++;
    if (first && http.want_lists) {
        char list[MAX_OSPATH];
        if (Com_FormatBuf(list, sizeof list, "%s.filelist", list_gamedir()) < QUEUE_PATH) CL_QueueHTTPDownload(list);
        write_string_command("download http\n");
    }
    if (cl_http_filelists && cl_http_filelists->integer && ends_with_nocase(path, ".bsp")) {
        char stem[QUEUE_PATH], list[MAX_OSPATH];
        Com_StripExtension(path, stem, sizeof stem);
        if (Com_FormatBuf(list, sizeof list, "%s/%s.filelist", list_gamedir(), stem) < QUEUE_PATH)
            CL_QueueHTTPDownload(list);
    }
    return 1;
}

int CL_PendingHTTPDownloads() {
    if (!cls.downloadServer[0]) return 0;
    return http.pending + http.active;
}

void CL_RunHTTPDownloads() {
    if (!cls.downloadServer[0] || !http.multi) return;
    start_next();
    int running = 0;
    CURLMcode code;
    do {
        code = curl_multi_perform(http.multi, &running);
        if (running < http.active) {
            finish_transfers();
            if (!http.multi) return;
            http.active = running;
        }
    } while (code == CURLM_CALL_MULTI_PERFORM);
    if (code != CURLM_OK) {
        Com_Print("curl_multi_perform error. Aborting HTTP downloads.\n");
        CL_CancelHTTPDownloads();
    }
    start_next();
}

void CL_CancelHTTPDownloads() {
    if (!http.multi) return;
    const bool idle = http.pending == 0 && http.active == 0;
    http.abort = 2;
    http.pack_running = false;
    for (queue_entry& e : http.queue)
        if (e.state == ENTRY_WAITING) e.state = ENTRY_FINISHED;
    if (idle || !http.active) cls.downloadServer[0] = 0;
    http.pending = 0;
    CL_RestartPrecacheWalk();
}

void CL_HTTP_Cleanup(bool full) {
    if (full && http.cleaned_up) return;
    for (http_slot& slot : http.slots) {
        delete_temp(&slot);
        free_list_buffer(&slot);
        if (slot.curl) {
            if (http.multi) curl_multi_remove_handle(http.multi, slot.curl);
            curl_easy_cleanup(slot.curl);
            slot.curl = nullptr;
        }
        slot.entry = nullptr;
    }
    if (http.multi) curl_multi_cleanup(http.multi);
    http.multi = nullptr;
    http.active = 0;
    http.pack_running = false;
    if (full) {
        http.queue.clear();
        http.pending = 0;
        if (http.global_started) curl_global_cleanup();
        http.global_started = false;
        http.cleaned_up = true;
    }
}

void CL_ResetHTTPDownloads() {
    CL_HTTP_Cleanup(false);
    http.queue.clear();
    http.pending = http.abort = 0;
    http.origin[0] = 0;
    http.cleaned_up = false;
    cl_http_timeout = nullptr;
}
