// The man pages as a reader meets them. keyglow-settings(5) describes every entry the settings
// reader accepts and no other, and its examples are settings keyglow takes, showing every entry
// between them; keyglow(1) has the sections a reader looks up; both format without a warning.
#include "scratch_dir.h"
#include "smf_bytes.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tooltest::slurp;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The text the page's escapes stand for. Only these are used in entries and examples; any other
// escape there fails the test rather than reaching the reader unread.
std::string unroff(const std::string& text) {
    static const std::pair<std::string, std::string> escapes[] = {
        {"\\-", "-"}, {"\\e", "\\"}, {"\\(dq", "\""}, {"\\&", ""}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [escape, plain] : escapes)
            if (text.compare(i, escape.size(), escape) == 0) {
                out += plain;
                i += escape.size();
                replaced = true;
                break;
            }
        if (replaced)
            continue;
        if (text[i] == '\\')
            ADD_FAILURE() << "an escape the test does not read, in: " << text;
        out += text[i++];
    }
    return out;
}

// The page's sections by name (the .SH lines), each with its text.
std::map<std::string, std::string> sections(const std::string& page) {
    std::map<std::string, std::string> found;
    std::string name;
    for (const std::string& line : lines_of(page)) {
        if (line.rfind(".SH ", 0) == 0) {
            name = line.substr(4);
            if (name.size() > 1 && name.front() == '"')
                name = name.substr(1, name.size() - 2);
            found[name];
        } else if (!name.empty()) {
            found[name] += line + "\n";
        }
    }
    return found;
}

// The entries the page describes: the first word of every tagged paragraph's tag in ENTRIES.
std::set<std::string> described(const std::string& page) {
    std::set<std::string> entries;
    const std::vector<std::string> lines = lines_of(sections(page)["ENTRIES"]);
    const std::regex tag(R"(^\.(?:B|BR|BI|I|IR) +"?([^" ]+))");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        if (lines[i] == ".TP" && std::regex_search(lines[i + 1], m, tag))
            entries.insert(unroff(m[1]));
    }
    return entries;
}

// Every example: the lines between .EX and .EE, as the reader sees them.
std::vector<std::string> examples(const std::string& page) {
    std::vector<std::string> found;
    std::string block;
    bool inside = false;
    for (const std::string& line : lines_of(page)) {
        if (line == ".EX") {
            inside = true;
            block.clear();
        } else if (line == ".EE") {
            inside = false;
            found.push_back(block);
        } else if (inside) {
            if (!block.empty())
                block += '\n';
            block += unroff(line);
        }
    }
    return found;
}

class settings_page : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratchtest::scratch();
        // A note on and off: something for render to light.
        using namespace smftest;
        const bytes_t song = header(0, 1, 96) + track({0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0});
        std::ofstream(dir_ / "song.mid", std::ios::binary)
            .write(reinterpret_cast<const char*>(song.data()), std::streamsize(song.size()));
        page_ = slurp(SETTINGS_PAGE);
        ASSERT_FALSE(page_.empty());
    }

    // keyglow render with these settings: its status, and its message when it refuses them.
    tooltest::tool_result_t render_with(const std::string& settings) {
        std::ofstream(dir_ / "settings.json") << settings;
        return tooltest::run_tool({"render", (dir_ / "song.mid").string(), "-o",
                                   (dir_ / "out.jsonl").string(), "--settings",
                                   (dir_ / "settings.json").string()});
    }

    // The entries the settings reader accepts, as dotted paths, asked of keyglow itself: in an
    // object of named entries an unknown one is refused with the list of the names it knows,
    // and each of those that is such an object in turn refuses an unknown one the same way.
    std::set<std::string> accepted() {
        std::set<std::string> found;
        const std::function<void(const std::string&, const std::vector<std::string>&)> probe =
            [&](const std::string& dotted, const std::vector<std::string>& path) {
                json document = {{"zz_unknown", 1}};
                for (auto name = path.rbegin(); name != path.rend(); ++name)
                    document = json{{*name, document}};
                const std::string marker = dotted + (dotted.empty() ? "" : ".") +
                                           "zz_unknown: expected one of the entries ";
                const std::string err = render_with(document.dump()).err;
                const std::size_t at = err.find(marker);
                if (at == std::string::npos)
                    return;
                std::istringstream names(
                    err.substr(at + marker.size(), err.find('\n', at) - at - marker.size()));
                for (std::string name; std::getline(names >> std::ws, name, ',');) {
                    const std::string child = dotted.empty() ? name : dotted + "." + name;
                    found.insert(child);
                    std::vector<std::string> deeper = path;
                    deeper.push_back(name);
                    probe(child, deeper);
                }
            };
        probe("", {});
        return found;
    }

    fs::path dir_;
    std::string page_;
};

TEST_F(settings_page, describes_every_entry_the_reader_accepts_and_no_other) {
    const std::set<std::string> reader = accepted();
    ASSERT_GT(reader.size(), 20u) << "the reader's entries, as keyglow lists them";
    ASSERT_TRUE(reader.count("strip.key_leds.per_key")) << "three levels deep";
    const std::set<std::string> page = described(page_);
    for (const std::string& entry : reader)
        EXPECT_TRUE(page.count(entry)) << "the page does not describe " << entry;
    for (const std::string& entry : page)
        EXPECT_TRUE(reader.count(entry))
            << "the page describes " << entry << ", which keyglow refuses";
}

TEST_F(settings_page, examples_are_settings_keyglow_takes_and_show_every_entry) {
    const std::vector<std::string> shown = examples(page_);
    ASSERT_GE(shown.size(), 3u);
    std::set<std::string> used;
    const std::function<void(const json&, const std::string&)> collect =
        [&](const json& value, const std::string& dotted) {
            if (!value.is_object())
                return;
            for (const auto& [name, inner] : value.items()) {
                const std::string child = dotted.empty() ? name : dotted + "." + name;
                used.insert(child);
                collect(inner, child);
            }
        };
    for (const std::string& example : shown) {
        const tooltest::tool_result_t r = render_with(example);
        EXPECT_EQ(r.status, 0) << example << "\n" << r.err;
        collect(json::parse(example, nullptr, false, true), "");
    }
    for (const std::string& entry : accepted())
        EXPECT_TRUE(used.count(entry)) << "no example shows " << entry;
}

TEST_F(settings_page, first_example_is_the_user_units_example_settings) {
    const std::vector<std::string> shown = examples(page_);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front() + "\n", slurp(LIVE_SETTINGS));
}

TEST(man_pages, keyglow_1_has_what_a_reader_looks_up) {
    const std::string page = slurp(fs::path(MAN_DIR) / "keyglow.1");
    ASSERT_FALSE(page.empty());
    EXPECT_TRUE(std::regex_search(page, std::regex(R"(^\.TH KEYGLOW 1 \d{4}-\d{2}-\d{2} )")))
        << "a dated title line";
    const std::map<std::string, std::string> by_name = sections(page);
    const struct {
        const char* section;
        std::vector<std::string> holds;
    } cases[] = {
        {"NAME", {"keyglow \\- "}},
        {"SYNOPSIS", {"keyglow live"}},
        {"DESCRIPTION", {"keyglow\\-settings (5)"}},
        {"OPTIONS", {"\\-\\-settings", "\\-\\-in"}},
        {"PORTS", {"NAME:in", "NAME:out", "NAME\\-in:midi", "NAME\\-out:midi", "NAME\\-play:midi"}},
        {"THE PLUG-IN", {"urn:keyglow:lv2:keyglow", "/lv2/keyglow.lv2"}},
        {"THE USER UNIT", {"keyglow\\-live.service", "enable\\-linger", "journalctl"}},
        {"ENVIRONMENT", {"NO_COLOR", "TERM", "JACK_DEFAULT_SERVER", "JACK_NO_START_SERVER"}},
        {"FILES",
         {"~/.config/keyglow/settings.json", "~/.config/keyglow/live.conf",
          "/systemd/user/keyglow\\-live.service"}},
        {"EXIT STATUS", {".B 0", ".B 2", ".B 130"}},
        {"SEE ALSO", {"keyglow\\-settings (5)", "jackd (1)", "systemctl (1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        const auto section = by_name.find(c.section);
        ASSERT_NE(section, by_name.end()) << "no section " << c.section;
        for (const std::string& text : c.holds)
            EXPECT_NE(section->second.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(page.find('@'), std::string::npos) << "a path left unconfigured";
}

// What a formatter says about a page; groff -z writes nothing else, mandoc -Tlint only that.
std::string warnings(const std::string& command, const fs::path& page) {
    std::string out;
    if (FILE* p = popen((command + " '" + page.string() + "' 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p))
            out += buffer;
        pclose(p);
    }
    return out;
}

TEST(man_pages, format_without_a_warning) {
    const bool groff = std::system("command -v groff >/dev/null") == 0;
    const bool mandoc = std::system("command -v mandoc >/dev/null") == 0;
    if (!groff && !mandoc)
        GTEST_SKIP() << "neither groff nor mandoc is installed";
    for (const char* name : {"keyglow.1", "keyglow-settings.5"}) {
        SCOPED_TRACE(name);
        const fs::path page = fs::path(MAN_DIR) / name;
        ASSERT_TRUE(fs::exists(page));
        if (groff) {
            EXPECT_EQ(warnings("groff -man -Tutf8 -ww -z", page), "");
        }
        if (mandoc) {
            EXPECT_EQ(warnings("mandoc -Tlint -Wwarning", page), "");
        }
    }
}

} // namespace
