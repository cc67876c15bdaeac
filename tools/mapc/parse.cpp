// The map description parser: lines of directives, entity blocks and repeat
// blocks (grammar in tools/maps/README.md). Every error names its line.
#include "mapc_internal.h"

#include <charconv>
#include <cstring>

namespace mapc {

namespace {

// Turns the description text into a map_description in a single pass. The text is first cut into
// lines of words; block parsers then share one line index by reference and leave it just past what
// they consumed. Brushes, with repeats already expanded, collect in a local list and enter the
// description through add_brushes, which checks them and ties them to their entity. Because names
// are looked up during the pass, a texture has to be declared above the lines that use it. The
// first error fills in the compile_error and travels up as a false return.
struct source_line {
    // Counted from 1 over all lines of the text, blank ones included, so it matches what an editor
    // shows even though blank lines are not stored.
    int number;
    // Views into the caller's text, like the field below, so that text must outlive the parser.
    std::vector<std::string_view> words; // comment removed
    std::string_view text;               // the whole line, comment included
};

// One word that may follow a brush. A row either names a base contents or leaves it 0 and only
// adds bits: "water" replaces solid and brings SURF_WARP along, while "ladder" keeps whatever base
// the brush has.
struct option_entry {
    const char* word;
    int32_t contents;       // replaces the base contents when nonzero
    int32_t extra_contents; // added to the contents
    int32_t surface;
};

// Brush options. A base contents word replaces "solid"; only one may be given.
constexpr option_entry brush_options[] = {
    {"solid", CONTENTS_SOLID, 0, 0},
    {"water", CONTENTS_WATER, 0, SURF_WARP},
    {"slime", CONTENTS_SLIME, 0, SURF_WARP},
    {"lava", CONTENTS_LAVA, 0, SURF_WARP},
    {"window", CONTENTS_WINDOW, 0, SURF_TRANS33},
    {"clip", CONTENTS_PLAYERCLIP, 0, SURF_NODRAW},
    {"monsterclip", CONTENTS_MONSTERCLIP, 0, SURF_NODRAW},
    {"ladder", 0, CONTENTS_LADDER, 0},
    {"current+x", 0, 0x40000, 0},
    {"current+y", 0, 0x80000, 0},
    {"current-x", 0, 0x100000, 0},
    {"current-y", 0, 0x200000, 0},
    {"current+z", 0, 0x400000, 0},
    {"current-z", 0, 0x800000, 0},
    {"slick", 0, 0, SURF_SLICK},
    {"sky", 0, 0, SURF_SKY},
    {"warp", 0, 0, SURF_WARP},
    {"trans33", 0, 0, SURF_TRANS33},
    {"trans66", 0, 0, SURF_TRANS66},
    {"flowing", 0, 0, SURF_FLOWING},
    {"nodraw", 0, 0, SURF_NODRAW},
};

// Keys the compiler itself reads on light entities; anything else there is a
// typo that would silently lose the light.
constexpr const char* light_keys[] = {"origin", "light", "_color", "style"};

// Explicit ASCII ranges keep the answer independent of the locale and reject bytes above 127.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool valid_identifier(std::string_view s) {
    if (s.empty() || s.size() > 63) return false;
    for (char c : s)
        if (!is_name_char(c)) return false;
    return true;
}

// Texture names become paths "textures/<name>.wal" in the engine: lower-case
// letters, digits, '_', '-', '+' and '/' separators only, no empty component.
bool valid_texture_name(std::string_view s) {
    if (s.empty() || s.size() > 31 || s.front() == '/' || s.back() == '/') return false;
    // Remembers the previous character to catch doubled slashes: "a//b" fails at the second one.
    // Together with the test of the first and last character this rules out empty path components.
    char prev = 0;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+' || c == '/';
        if (!ok || (c == '/' && prev == '/')) return false;
        prev = c;
    }
    return true;
}

// The whole word must be a number: "12abc" fails because from_chars stops before the end. A
// leading '+' is skipped by hand since from_chars does not take one, and the final test turns away
// "inf" and "nan", which it does take. The output may already be overwritten when the result is
// false.
bool parse_number(std::string_view s, double& out) {
    if (s.empty()) return false;
    const char* first = s.data();
    if (*first == '+') ++first;
    auto r = std::from_chars(first, s.data() + s.size(), out);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    return std::isfinite(out);
}

// Unlike parse_number this accepts no leading '+'. Empty words and values too large for an int
// come back as errors from from_chars.
bool parse_int(std::string_view s, int& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Good for one text: run appends to both lines and desc, so parse_description makes a new parser
// for each call.
class parser {
public:
    parser(map_description& d, compile_error& e) : desc(d), err(e) {}

    bool run(std::string_view text) {
        split_lines(text);
        // The world has to be entity 0 before any line is read, since top-level brushes are added
        // to index 0 whether a worldspawn block comes later or not at all.
        map_entity world;
        world.classname = "worldspawn";
        world.line = 1;
        desc.entities.push_back(world);
        size_t i = 0;
        while (i < lines.size()) {
            const source_line& l = lines[i];
            // The first word exists because split_lines stores only lines that have one.
            std::string_view w = l.words[0];
            if (w == "texture") {
                if (!parse_texture(l)) return false;
                ++i;
            } else if (w == "animation") {
                if (!parse_animation(l)) return false;
                ++i;
            } else if (w == "entity") {
                // This and parse_brush_item move i themselves, as they may span many lines. The
                // one-line directives above leave that to the loop.
                if (!parse_entity(i)) return false;
            } else if (w == "box" || w == "wedge" || w == "repeat") {
                std::vector<map_brush> list;
                if (!parse_brush_item(i, list)) return false;
                if (!add_brushes(list, 0)) return false;
            } else if (w == "end") {
                return fail(l.number, "'end' without an open 'entity' or 'repeat'");
            } else {
                return fail(l.number, "unknown key '" + std::string(w) +
                                          "' (expected texture, animation, box, wedge, repeat or entity)");
            }
        }
        if (desc.brushes.empty()) return fail(1, "the map has no world brushes");
        return true;
    }

private:
    map_description& desc;
    compile_error& err;
    std::vector<source_line> lines;
    bool world_block_seen = false;

    // Returns false so that a caller can record the error and leave in one statement.
    bool fail(int line, std::string msg) {
        // Messages quote the description; keep them printable.
        for (char& c : msg)
            if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
        err.line = line;
        err.message = std::move(msg);
        return false;
    }

    void split_lines(std::string_view text) {
        int number = 0;
        size_t pos = 0;
        // The <= lets an empty text, or the empty piece after a final newline, go through once as
        // a blank line; the break at the end of the text then stops the loop.
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            // Files with CRLF line ends would otherwise carry a '\r' in the last word of each
            // line.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            ++number;
            source_line sl;
            sl.number = number;
            sl.text = line;
            size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
                // A '#' opens a comment only where a word would start, so "a#b" stays one word.
                // Quotes mean nothing here, which is why parse_key works from the full line text
                // and not from these words.
                if (i >= line.size() || line[i] == '#') break;
                size_t start = i;
                while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
                sl.words.push_back(line.substr(start, i - start));
            }
            if (!sl.words.empty()) lines.push_back(sl);
            if (end == text.size()) break;
            pos = end + 1;
        }
    }

    // The pointer goes into desc.textures and is valid only until the next texture is added.
    map_texture* find_texture(std::string_view name) {
        for (map_texture& t : desc.textures)
            if (t.name == name) return &t;
        return nullptr;
    }

    // parse_key copies raw line text into values, so control characters are stopped before that.
    // Tabs are allowed and bytes above 127 pass. The comment on the line is checked too, as the
    // text includes it.
    bool check_text_bytes(const source_line& l) {
        for (char c : l.text)
            if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127)
                return fail(l.number, "control character in the description");
        return true;
    }

    bool parse_texture(const source_line& l) {
        if (l.words.size() != 2 && l.words.size() != 4)
            return fail(l.number, "texture: expected 'texture NAME' or 'texture NAME WIDTH HEIGHT'");
        std::string_view name = l.words[1];
        if (!valid_texture_name(name))
            return fail(l.number, "texture: bad name '" + std::string(name) +
                                      "' (lower-case letters, digits, _ - + and / separators, at most 31 characters)");
        if (find_texture(name)) return fail(l.number, "texture '" + std::string(name) + "' is declared twice");
        // With only a name given, the size stays at the struct's default of 64 by 64.
        map_texture t;
        t.name = std::string(name);
        t.line = l.number;
        if (l.words.size() == 4) {
            if (!parse_int(l.words[2], t.width) || !parse_int(l.words[3], t.height) || t.width < 8 || t.height < 8 ||
                t.width > 1024 || t.height > 1024 || t.width % 8 || t.height % 8)
                return fail(l.number, "texture: width and height must be multiples of 8 from 8 to 1024");
        }
        desc.textures.push_back(t);
        return true;
    }

    // Links the named textures into a ring through next_frame: "animation a b c" gives a to b, b
    // to c and c back to a. The first loop does all the checking, so a rejected line links
    // nothing. A texture can belong to one ring only, because it has room for a single successor.
    bool parse_animation(const source_line& l) {
        if (l.words.size() < 3) return fail(l.number, "animation: expected at least two texture names");
        // Eleven words are the directive itself plus ten frames.
        if (l.words.size() > 11) return fail(l.number, "animation: at most 10 frames");
        for (size_t i = 1; i < l.words.size(); ++i) {
            map_texture* t = find_texture(l.words[i]);
            if (!t) return fail(l.number, "animation: texture '" + std::string(l.words[i]) + "' is not declared");
            if (!t->next_frame.empty())
                return fail(l.number, "animation: texture '" + t->name + "' is already in an animation");
            for (size_t j = 1; j < i; ++j)
                if (l.words[j] == l.words[i]) return fail(l.number, "animation: a texture appears twice");
        }
        for (size_t i = 1; i < l.words.size(); ++i) {
            // Past the last frame the index wraps to 1, the first name, because word 0 is the
            // directive.
            size_t next = i + 1 < l.words.size() ? i + 1 : 1;
            find_texture(l.words[i])->next_frame = std::string(l.words[next]);
        }
        return true;
    }

    // A box, wedge or repeat starting at lines[i]; advances i past it.
    bool parse_brush_item(size_t& i, std::vector<map_brush>& out) {
        const source_line& l = lines[i];
        // parse_repeat calls back into this function for its body, which is how repeats nest.
        if (l.words[0] == "repeat") return parse_repeat(i, out);
        map_brush b;
        if (!parse_brush(l, b)) return false;
        out.push_back(b);
        ++i;
        return true;
    }

    // Collects the body once, then appends nx * ny shifted copies of it. A nested repeat is
    // already expanded when its brushes reach the outer body, so the counts multiply. For example,
    // "repeat 3 2 64 128" around one box gives six boxes, at x offsets 0, 64 and 128 for y offset
    // 0 and again for y offset 128.
    bool parse_repeat(size_t& i, std::vector<map_brush>& out) {
        const source_line& l = lines[i];
        int nx = 0, ny = 0;
        double dx = 0, dy = 0;
        if (l.words.size() != 5 || !parse_int(l.words[1], nx) || !parse_int(l.words[2], ny) ||
            !parse_number(l.words[3], dx) || !parse_number(l.words[4], dy))
            return fail(l.number, "repeat: expected 'repeat COUNT_X COUNT_Y STEP_X STEP_Y'");
        // The product is taken in 64 bits, as two large int counts could overflow before the
        // comparison.
        if (nx < 1 || ny < 1 || static_cast<int64_t>(nx) * ny > max_brushes)
            return fail(l.number, "repeat: counts must be at least 1 and make at most " +
                                      std::to_string(max_brushes) + " copies");
        if (std::fabs(dx) > 2 * coordinate_limit || std::fabs(dy) > 2 * coordinate_limit)
            return fail(l.number, "repeat: step too large");
        ++i;
        std::vector<map_brush> body;
        while (true) {
            if (i >= lines.size()) return fail(l.number, "repeat: no matching 'end'");
            std::string_view w = lines[i].words[0];
            if (w == "end") {
                if (lines[i].words.size() != 1) return fail(lines[i].number, "end: takes no arguments");
                ++i;
                break;
            }
            if (w != "box" && w != "wedge" && w != "repeat")
                return fail(lines[i].number, "unknown key '" + std::string(w) + "' in a repeat (expected box, wedge, repeat or end)");
            if (!parse_brush_item(i, body)) return false;
        }
        if (body.empty()) return fail(l.number, "repeat: empty body");
        // Tested before anything is copied, so nested repeats cannot blow up memory first. An
        // inner repeat of 50 by 50 boxes yields 2500 brushes; an outer 2 by 2 would make 10000 and
        // fails here against the limit of 8191.
        if (static_cast<int64_t>(body.size()) * nx * ny + static_cast<int64_t>(out.size()) +
                static_cast<int64_t>(desc.brushes.size()) > max_brushes)
            return fail(l.number, "too many brushes (at most " + std::to_string(max_brushes) + ")");
        // x runs fastest, and this order fixes the brush numbers. Each shift is computed from the
        // copy's index and not summed up, so fractional steps do not gather rounding error. Copies
        // keep the line number of the box or wedge they came from, which is the line later errors
        // name.
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                for (const map_brush& b : body) {
                    map_brush c = b;
                    vec3 shift = make_vec(dx * x, dy * y, 0);
                    c.mins = c.mins + shift;
                    c.maxs = c.maxs + shift;
                    out.push_back(c);
                }
        return true;
    }

    bool parse_brush(const source_line& l, map_brush& b) {
        bool wedge = l.words[0] == "wedge";
        // Eight words are the directive, six coordinates and the texture; a wedge needs its rise
        // as a ninth.
        size_t need = wedge ? 9 : 8;
        if (l.words.size() < need)
            return fail(l.number, wedge ? "wedge: expected 'wedge X0 Y0 Z0 X1 Y1 Z1 TEXTURE RISE [options]'"
                                        : "box: expected 'box X0 Y0 Z0 X1 Y1 Z1 TEXTURE [options]'");
        b.line = l.number;
        b.shape = wedge ? shape_wedge : shape_box;
        double c[6];
        for (int k = 0; k < 6; ++k)
            if (!parse_number(l.words[1 + k], c[k]))
                return fail(l.number, "bad number '" + std::string(l.words[1 + k]) + "'");
        // The two corners may come in any order: "box 64 0 0 0 32 16 wall" gives mins 0 0 0 and
        // maxs 64 32 16. The map's outer limits are not tested here, because a repeat may still
        // move the brush; add_brushes does that.
        for (int k = 0; k < 3; ++k) {
            b.mins[k] = std::fmin(c[k], c[k + 3]);
            b.maxs[k] = std::fmax(c[k], c[k + 3]);
            if (b.maxs[k] - b.mins[k] < 1) return fail(l.number, "brush is thinner than one unit");
        }
        // A "-" leaves the texture name empty. Whether that is acceptable depends on the flags and
        // on the owning entity, so add_brushes decides.
        std::string_view tex = l.words[7];
        if (tex != "-") {
            if (!find_texture(tex))
                return fail(l.number, "texture '" + std::string(tex) + "' is not declared (add a 'texture' line)");
            b.texture = std::string(tex);
        }
        size_t next = 8;
        if (wedge) {
            std::string_view rise = l.words[8];
            if (rise == "+x") { b.rise_axis = 0; b.rise_sign = 1; }
            else if (rise == "-x") { b.rise_axis = 0; b.rise_sign = -1; }
            else if (rise == "+y") { b.rise_axis = 1; b.rise_sign = 1; }
            else if (rise == "-y") { b.rise_axis = 1; b.rise_sign = -1; }
            else return fail(l.number, "wedge: the rise must be +x, -x, +y or -y, not '" + std::string(rise) + "'");
            next = 9;
        }
        // Zero means no base word has been seen. "solid" counts as one too, so "solid water" is
        // refused although solid is the default.
        int32_t base = 0;
        for (size_t k = next; k < l.words.size(); ++k) {
            const option_entry* found = nullptr;
            for (const option_entry& o : brush_options)
                if (l.words[k] == o.word) found = &o;
            if (!found) {
                std::string known;
                for (const option_entry& o : brush_options) known += std::string(known.empty() ? "" : " ") + o.word;
                return fail(l.number, "unknown key '" + std::string(l.words[k]) + "' for a brush (known: " + known + ")");
            }
            if (found->contents) {
                if (base) return fail(l.number, "a brush takes only one of solid, water, slime, lava, window, clip, monsterclip");
                base = found->contents;
            }
            b.contents |= found->extra_contents;
            b.surface_flags |= found->surface;
        }
        // The brush began as solid, so a base word has to take that bit out while keeping the
        // added ones. For "water current+x" the contents go from 0x1 to 0x40001 in the loop and
        // end as 0x40020. Without a base word the solid bit stays, as for a plain "ladder".
        if (base) b.contents = (b.contents & ~CONTENTS_SOLID) | base;
        // "window" brings SURF_TRANS33 by itself, so an explicit "trans66" has to displace it or
        // the brush would carry both. This applies to window brushes only; others keep both flags
        // if both words are given.
        if ((b.surface_flags & SURF_TRANS66) && (b.surface_flags & SURF_TRANS33) && base == CONTENTS_WINDOW)
            b.surface_flags &= ~SURF_TRANS33;
        return true;
    }

    // The one way into desc.brushes, with every repeat already unrolled. The entity index must
    // exist already, and brushes are numbered in the order they arrive.
    bool add_brushes(std::vector<map_brush>& list, int entity) {
        for (map_brush& b : list) {
            // parse_repeat checks the total only for its own copies; this covers single boxes and
            // wedges as well.
            if (desc.brushes.size() >= static_cast<size_t>(max_brushes))
                return fail(b.line, "too many brushes (at most " + std::to_string(max_brushes) + ")");
            // Runs on final positions. A box from x 0 to 64 in "repeat 3 1 2048 0" has its third
            // copy at 4096 to 4160, which is refused here. Touching the limit exactly is allowed.
            for (int k = 0; k < 3; ++k)
                if (b.mins[k] < -coordinate_limit || b.maxs[k] > coordinate_limit)
                    return fail(b.line, "brush " + format_point(b.mins) + "-" + format_point(b.maxs) +
                                            " lies outside the map's limits of -4096 to 4096");
            // "clip" and "monsterclip" set SURF_NODRAW in the option table, so they pass without a
            // texture or a separate "nodraw".
            if (b.texture.empty() && !(b.surface_flags & SURF_NODRAW) &&
                desc.entities[entity].classname != "func_areaportal")
                return fail(b.line, "a drawn brush needs a texture ('-' is for clip, nodraw and area portal brushes)");
            b.entity = entity;
            // The list size is the number the brush is about to get, so this must come before the
            // push_back below.
            desc.entities[entity].brushes.push_back(static_cast<int>(desc.brushes.size()));
            desc.brushes.push_back(b);
        }
        return true;
    }

    // Reads from the 'entity' line through its 'end', mixing keys and brushes freely. A worldspawn
    // block adds to the existing entity 0, so its brushes join those written at top level. It can
    // stand anywhere in the text, but only once.
    bool parse_entity(size_t& i) {
        const source_line& head = lines[i];
        if (head.words.size() != 2 || !valid_identifier(head.words[1]))
            return fail(head.number, "entity: expected 'entity CLASSNAME' (letters, digits and _)");
        std::string_view cls = head.words[1];
        int index;
        if (cls == "worldspawn") {
            if (world_block_seen) return fail(head.number, "a second worldspawn entity");
            world_block_seen = true;
            index = 0;
            desc.entities[0].line = head.number;
        } else {
            // The world occupies one of the 1024 places.
            if (desc.entities.size() >= 1024) return fail(head.number, "too many entities (at most 1024)");
            map_entity e;
            e.classname = std::string(cls);
            e.line = head.number;
            desc.entities.push_back(e);
            index = static_cast<int>(desc.entities.size()) - 1;
        }
        ++i;
        while (true) {
            if (i >= lines.size()) return fail(head.number, "entity: no matching 'end'");
            const source_line& l = lines[i];
            std::string_view w = l.words[0];
            if (w == "end") {
                if (l.words.size() != 1) return fail(l.number, "end: takes no arguments");
                ++i;
                break;
            }
            if (w == "box" || w == "wedge" || w == "repeat") {
                std::vector<map_brush> list;
                if (!parse_brush_item(i, list)) return false;
                if (!add_brushes(list, index)) return false;
                continue;
            }
            if (w == "entity" || w == "texture" || w == "animation")
                return fail(l.number, "'" + std::string(w) + "' inside an entity (missing 'end'?)");
            if (!parse_key(l, desc.entities[index])) return false;
            ++i;
        }
        // These checks wait for the 'end' because keys and brushes may come in any order within
        // the block. They report the line of the 'entity' directive, as there is no line for
        // something absent.
        map_entity& e = desc.entities[index];
        if (e.classname == "light" && !e.has_origin) return fail(e.line, "light: needs an origin");
        if (e.classname == "func_areaportal" && e.brushes.empty())
            return fail(e.line, "func_areaportal: needs a brush in the doorway it closes");
        return true;
    }

    bool parse_key(const source_line& l, map_entity& e) {
        if (!check_text_bytes(l)) return false;
        std::string_view key = l.words[0];
        if (!valid_identifier(key)) return fail(l.number, "bad key '" + std::string(key) + "' (letters, digits and _)");
        // The value is the rest of the line: a quoted text, or words up to a comment.
        std::string_view rest = l.text.substr(static_cast<size_t>(key.data() + key.size() - l.text.data()));
        size_t a = rest.find_first_not_of(" \t");
        std::string_view value;
        // Inside quotes a '#' is plain text: "room #3" keeps it. After the closing quote only
        // blanks or a comment may follow.
        if (a != std::string_view::npos && rest[a] == '"') {
            size_t close = rest.find('"', a + 1);
            if (close == std::string_view::npos) return fail(l.number, "unterminated quoted value");
            value = rest.substr(a + 1, close - a - 1);
            size_t after = rest.find_first_not_of(" \t", close + 1);
            if (after != std::string_view::npos && rest[after] != '#')
                return fail(l.number, "text after a quoted value");
        } else if (a != std::string_view::npos) {
            rest = rest.substr(a);
            // In a bare value a '#' needs a blank before it to start a comment, so "a#b" is kept
            // whole and "300 #bright" becomes "300". A search that finds nothing gives npos, the
            // largest value, so min picks the earlier real hit.
            size_t hash = rest.find(" #");
            size_t tab_hash = rest.find("\t#");
            size_t cut = std::min(hash, tab_hash);
            if (cut != std::string_view::npos) rest = rest.substr(0, cut);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
            value = rest;
        }
        // An explicit "" counts as no value as well.
        if (value.empty()) return fail(l.number, "key '" + std::string(key) + "' has no value");
        if (value.size() > 1023) return fail(l.number, "value of '" + std::string(key) + "' is too long");
        // A quoted value ends at its first quote mark, so a quote can only get here from a bare
        // value.
        if (value.find_first_of("\"{}") != std::string_view::npos)
            return fail(l.number, "values may not contain \" { or }");
        if (key == "classname" || key == "model")
            return fail(l.number, "key '" + std::string(key) + "' is written by the compiler");
        if (e.classname == "func_areaportal" && key == "style")
            return fail(l.number, "key 'style' of an area portal is written by the compiler");
        for (const auto& kv : e.keys)
            if (kv.first == key) return fail(l.number, "key '" + std::string(key) + "' given twice");
        if (e.classname == "light") {
            bool known = false;
            for (const char* k : light_keys) known |= key == k;
            if (!known) return fail(l.number, "unknown key '" + std::string(key) + "' for light (known: origin, light, _color, style)");
        }
        if (key == "origin") {
            // The value is split afresh because a quoted origin arrives as one text and may hold
            // tabs or runs of blanks.
            std::vector<std::string_view> parts;
            size_t p = 0;
            while (p < value.size()) {
                size_t s = value.find_first_not_of(" \t", p);
                if (s == std::string_view::npos) break;
                size_t t = value.find_first_of(" \t", s);
                if (t == std::string_view::npos) t = value.size();
                parts.push_back(value.substr(s, t - s));
                p = t;
            }
            if (parts.size() != 3) return fail(l.number, "origin: expected three numbers");
            for (int k = 0; k < 3; ++k) {
                if (!parse_number(parts[k], e.origin[k])) return fail(l.number, "origin: bad number '" + std::string(parts[k]) + "'");
                if (std::fabs(e.origin[k]) > coordinate_limit) return fail(l.number, "origin: outside the map's limits of -4096 to 4096");
            }
            e.has_origin = true;
        }
        // An origin is kept twice: as numbers in e.origin for the compiler and, through this line,
        // as written among the keys.
        e.keys.emplace_back(std::string(key), std::string(value));
        return true;
    }
};

} // namespace

// Whatever out held before is discarded. The result owns copies of all its strings, so text and
// name need to last only for the call. On failure out keeps what was read up to the error, and err
// is written only in that case.
bool parse_description(std::string_view text, std::string_view name, map_description& out, compile_error& err) {
    out = map_description();
    out.source_name = std::string(name);
    parser p(out, err);
    return p.run(text);
}

} // namespace mapc
