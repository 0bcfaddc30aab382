// The reference in docs/ keeps up with the code: every node kind the factory
// knows has exactly one section "## `type`" across docs/nodes/*.md, and every
// route the web server registers is named in docs/api.md (in a heading or a
// table row). The checks run on the tree's pages and, to show what they catch,
// on small pages written for the test.

#include "nodes/NodeFactory.h"
#include "web/ThreadWebServer.h"
#include "web/WSServer.h"

#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_test_paths.h"

using testsupport::TempDir;

namespace {

const std::string DOCS = std::string(CORVANE_SOURCE_DIR) + "/docs";

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The "*.md" files of a folder, sorted.
std::vector<std::string> markdownFiles(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> knownTypes()
{
    std::vector<std::string> types;
    for (size_t i = 0; i < NodeFactory::KNOWN_TYPE_COUNT; ++i)
        types.push_back(NodeFactory::KNOWN_TYPES[i].type);
    return types;
}

// What is wrong with the node pages of `dir` for `types`: one line per type
// without a section or with more than one (naming the pages), none when all
// is well. Sections outside fenced code blocks only.
std::vector<std::string> nodeSectionProblems(const std::string& dir, const std::vector<std::string>& types)
{
    static const std::regex HEADING("^## `([^`]+)`\\s*$");
    std::map<std::string, std::vector<std::string>> where; // type -> page per section
    for (const std::string& page : markdownFiles(dir)) {
        bool fenced = false;
        for (const std::string& line : lines(readText(dir + "/" + page))) {
            if (line.compare(0, 3, "```") == 0)
                fenced = !fenced;
            std::smatch m;
            if (!fenced && std::regex_match(line, m, HEADING))
                where[m[1].str()].push_back(page);
        }
    }
    std::vector<std::string> problems;
    for (const std::string& type : types) {
        auto it = where.find(type);
        if (it == where.end()) {
            problems.push_back("no section ## `" + type + "`");
        } else if (it->second.size() > 1) {
            std::string pages;
            for (const std::string& p : it->second)
                pages += " " + p;
            problems.push_back(std::to_string(it->second.size()) + " sections ## `" + type + "`:" + pages);
        }
    }
    return problems;
}

bool isPathChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '-'; }

// True when `line` holds `path` as a whole path (not as the start of a
// longer one: "/api/v1/graphpage" is not in "/api/v1/graphpages").
bool holdsPath(const std::string& line, const std::string& path)
{
    for (size_t p = line.find(path); p != std::string::npos; p = line.find(path, p + 1)) {
        const size_t end = p + path.size();
        if ((p == 0 || !isPathChar(line[p - 1])) && (end == line.size() || !isPathChar(line[end])))
            return true;
    }
    return false;
}

// The routes of `routes` that no heading ("#...") or table row ("|...") of
// the page names.
std::vector<std::string> routesMissingFrom(const std::string& page, const std::vector<std::string>& routes)
{
    std::vector<std::string> missing;
    const std::vector<std::string> all = lines(page);
    for (const std::string& route : routes) {
        const bool found = std::any_of(all.begin(), all.end(), [&](const std::string& line) {
            return (line.compare(0, 1, "#") == 0 || line.compare(0, 1, "|") == 0) && holdsPath(line, route);
        });
        if (!found)
            missing.push_back(route);
    }
    return missing;
}

std::vector<std::string> serverRoutes()
{
    std::vector<std::string> routes = ThreadWebServer::routePaths();
    routes.push_back(WSServer::ROUTE);
    return routes;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& i : items)
        out += "  " + i + "\n";
    return out;
}

const char* const PAGE_A = "# Family A\n\nOne paragraph.\n\n## `tick`\n\nSends ticks.\n\n"
                           "```json\n## `not a heading`\n```\n\n## `link in`\n\nSee below.\n";
const char* const PAGE_B = "# Family B\n\n## `link out`\n\nSends to link in nodes.\n";

} // namespace

// The tree's node pages: every kind the program can make has its section,
// and only one.
TEST(DocsReference, EveryKnownNodeTypeHasExactlyOneSection)
{
    const std::vector<std::string> types = knownTypes();
    ASSERT_GT(types.size(), 100u);
    const std::vector<std::string> problems = nodeSectionProblems(DOCS + "/nodes", types);
    EXPECT_TRUE(problems.empty()) << problems.size() << " of " << types.size()
                                  << " node kinds are not documented once in docs/nodes/:\n"
                                  << joined(problems);
}

// The check itself on pages written for the test: complete pages pass, a
// removed section, a second section on another page and a heading inside a
// code block are each caught.
TEST(DocsReference, NodeSectionCheckCatchesMissingAndDoubledSections)
{
    const std::vector<std::string> types{"tick", "link in", "link out"};
    TempDir dir;
    dir.write("a.md", PAGE_A);
    dir.write("b.md", PAGE_B);
    dir.write("notes.txt", "## `not a page`\n");
    EXPECT_EQ(nodeSectionProblems(dir.path(), types), std::vector<std::string>{});

    // A section removed.
    dir.write("b.md", "# Family B\n\nNothing here.\n");
    EXPECT_EQ(nodeSectionProblems(dir.path(), types), std::vector<std::string>{"no section ## `link out`"});

    // The same kind on two pages.
    dir.write("b.md", std::string(PAGE_B) + "\n## `tick`\n\nAgain.\n");
    EXPECT_EQ(nodeSectionProblems(dir.path(), types), std::vector<std::string>{"2 sections ## `tick`: a.md b.md"});

    // Headings must be exact: a heading in a code block, a third-level one
    // or one without back-quotes does not count.
    EXPECT_EQ(nodeSectionProblems(dir.path(), {"not a heading"}),
              std::vector<std::string>{"no section ## `not a heading`"});
    dir.write("c.md", "### `x`\n## y\n");
    EXPECT_EQ(nodeSectionProblems(dir.path(), {"x", "y"}),
              (std::vector<std::string>{"no section ## `x`", "no section ## `y`"}));
}

// Every route the server registers, the websocket route too, is in
// docs/api.md.
TEST(DocsReference, EveryRegisteredRouteIsInTheApiPage)
{
    const std::vector<std::string> routes = serverRoutes();
    ASSERT_GT(routes.size(), 20u);
    const std::string page = readText(DOCS + "/api.md");
    ASSERT_FALSE(page.empty()) << "docs/api.md is missing";
    EXPECT_EQ(routesMissingFrom(page, routes), std::vector<std::string>{})
        << "routes not named in a heading or table row of docs/api.md";
}

// The route check on a small page: a route named only in running text, or
// only as the start of a longer path, is missing.
TEST(DocsReference, RouteCheckWantsTheExactPathInAHeadingOrTableRow)
{
    const std::vector<std::string> routes{"/api/v1/graphpage", "/api/v1/graphpages", "/api/v1/data"};
    const std::string page = "# API\n\n## `GET /api/v1/graphpages`\n\n| `GET /api/v1/data` | values |\n\n"
                             "See /api/v1/graphpage in the text.\n";
    EXPECT_EQ(routesMissingFrom(page, routes), std::vector<std::string>{"/api/v1/graphpage"});
    EXPECT_EQ(routesMissingFrom(page + "### `POST /api/v1/graphpage`\n", routes), std::vector<std::string>{});
}
