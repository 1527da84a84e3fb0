/*
 * Checks that a list of 2.6 kernels built by CI covers every behaviour the sources choose by
 * kernel version. scan_tree walks a source tree; scan_text finds each version comparison in C-like
 * files (KERNEL_VERSION beside an operator) and in CMake files (KERNEL_SUBLEVEL or KERNEL_VERSION
 * with LESS, GREATER and the like). Each comparison becomes cuts, the version codes from which its
 * answer changes. groups_of splits the sublevels from first_sublevel to last_sublevel at those
 * cuts, and check needs exactly one listed version per group, reporting out-of-range, duplicate
 * and missing builds together with the scan and list errors.
 */
#include "generation_check.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace vzt::generations
{

namespace
{

namespace fs = std::filesystem;

constexpr long version_code(long a, long b, long c)
{
    // The same packing as the kernel's version code: 2, 6, 19 gives 131072 + 1536 + 19 = 132627.
    return (a << 16) + (b << 8) + c;
}

constexpr long code_of_sublevel(int sublevel)
{
    return version_code(2, 6, sublevel);
}

// "2.6.19" or, as CMake compares KERNEL_SUBLEVEL, "19".
long code_of_written_version(const std::string &written)
{
    // "2.6" is padded to 2.6.0, and a single number such as "19" is read as sublevel 2.6.19. The
    // callers' regexes pass only digits and dots here.
    std::vector<long> parts;
    std::istringstream in(written);
    for (std::string part; std::getline(in, part, '.');)
        parts.push_back(std::stol(part));
    if (parts.size() == 1)
        return code_of_sublevel(static_cast<int>(parts[0]));
    parts.resize(3, 0);
    return version_code(parts[0], parts[1], parts[2]);
}

std::string trimmed(const std::string &s)
{
    const char *space = " \t\r\n";
    size_t begin = s.find_first_not_of(space);
    if (begin == std::string::npos)
        return "";
    // All-blank input gives "".
    return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

struct position {
    std::string place; // name:line
    std::string line;  // the line, trimmed
};

position position_in(const std::string &name, const std::string &text, size_t offset)
{
    // Lines count from 1 as newlines before offset plus one; with no newline after offset, the
    // substring runs to the end of the text.
    size_t line_no = 1 + std::count(text.begin(), text.begin() + offset, '\n');
    size_t begin = text.rfind('\n', offset);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', offset);
    return {name + ":" + std::to_string(line_no), trimmed(text.substr(begin, end - begin))};
}

const std::set<std::string> comparisons = {"<", "<=", ">", ">=", "==", "!="};

bool is_operator_char(char c)
{
    return c == '<' || c == '>' || c == '=' || c == '!';
}

// The comparison written just before offset ("" when there is none; "->" is none).
std::string comparison_before(const std::string &text, size_t offset)
{
    // Walks back over spaces, then over operator characters. For "CODE >= KERNEL_VERSION" that
    // yields ">=". For "p->KERNEL_VERSION" it collects ">", preceded by '-', so the arrow counts
    // as no comparison; runs such as "<<" are not in the set and are rejected too.
    size_t end = offset;
    while (end > 0 && isspace(static_cast<unsigned char>(text[end - 1])))
        end--;
    size_t begin = end;
    while (begin > 0 && is_operator_char(text[begin - 1]))
        begin--;
    std::string op = text.substr(begin, end - begin);
    if (!comparisons.count(op) || (begin > 0 && text[begin - 1] == '-'))
        return "";
    return op;
}

// The comparison written just after offset ("" when there is none).
std::string comparison_after(const std::string &text, size_t offset)
{
    size_t begin = offset;
    while (begin < text.size() && isspace(static_cast<unsigned char>(text[begin])))
        begin++;
    size_t end = begin;
    while (end < text.size() && is_operator_char(text[end]))
        end++;
    std::string op = text.substr(begin, end - begin);
    // Only whole operators in the set count, so "<<" after the call is rejected.
    return comparisons.count(op) ? op : "";
}

// "v OP kernel" said as "kernel OP' v".
std::string mirrored(const std::string &op)
{
    static const std::map<std::string, std::string> mirror = {
        {"<", ">"}, {"<=", ">="}, {">", "<"}, {">=", "<="}, {"==", "=="}, {"!=", "!="}};
    // at() would throw for an unknown operator, but every caller passes a member of the comparison
    // set.
    return mirror.at(op);
}

// The cuts of "kernel OP version": from which versions on the test's answer changes.
void add_cuts(const std::string &op, long version, const position &where, scan &into)
{
    // Cuts are where the answer changes. "kernel >= 2.6.19" or "< 2.6.19" changes at 19; ">
    // 2.6.19" or "<= 2.6.19" changes at 20, hence version + 1, which is the next sublevel in this
    // packing. == and != hold at one version only, so they change at both 19 and 20.
    auto add = [&](long at) { into.cuts.push_back({at, where.place, where.line}); };
    if (op == ">=" || op == "<" || op == "==" || op == "!=")
        add(version);
    if (op == ">" || op == "<=" || op == "==" || op == "!=")
        add(version + 1);
}

void scan_c(const std::string &name, const std::string &text, scan &into)
{
    static const std::regex call(
        R"(KERNEL_VERSION\s*\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*\))");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), call); m != std::sregex_iterator();
         ++m) {
        size_t begin = m->position();
        position where = position_in(name, text, begin);
        long version = version_code(std::stol((*m)[1]), std::stol((*m)[2]), std::stol((*m)[3]));
        // An operator before the call is preferred. Only when none is found is the one after it
        // taken and mirrored, so "KERNEL_VERSION(2,6,19) > LINUX_VERSION_CODE" is read as kernel <
        // 2.6.19, with a cut at 19.
        std::string op = comparison_before(text, begin);
        if (op.empty()) {
            op = comparison_after(text, begin + m->length());
            if (!op.empty())
                op = mirrored(op);
        }
        if (op.empty()) {
            // Such a use is reported and yields no cuts.
            into.errors.push_back(where.place + ": " + where.line +
                                  ": a kernel version outside a comparison, so the check cannot "
                                  "tell which versions it sets apart; compare LINUX_VERSION_CODE "
                                  "with KERNEL_VERSION where the form is chosen");
            continue;
        }
        add_cuts(op, version, where, into);
    }
}

std::string cmake_comparison(const std::string &word)
{
    static const std::map<std::string, std::string> ops = {{"LESS", "<"},
                                                           {"LESS_EQUAL", "<="},
                                                           {"GREATER", ">"},
                                                           {"GREATER_EQUAL", ">="},
                                                           {"EQUAL", "=="}};
    // VERSION_ prefixes are stripped by the scan's regex, so only these five words arrive;
    // NOT_EQUAL is not matched at all.
    return ops.at(word);
}

void scan_cmake(const std::string &name, const std::string &text, scan &into)
{
    // The variable may be written bare, as ${...}, or quoted, and has no capture group, so the
    // operator is group 1 and the number group 2 in kernel_first and the reverse in version_first.
    static const std::string variable = R"((?:\$\{)?\b(?:KERNEL_SUBLEVEL|KERNEL_VERSION)\b\}?"?)";
    static const std::string op =
        R"(\s+(?:VERSION_)?(LESS_EQUAL|GREATER_EQUAL|LESS|GREATER|EQUAL)\s+)";
    static const std::string number = R"("?\b(\d{1,3}(?:\.\d{1,3}){0,2})\b"?)";
    static const std::regex kernel_first(variable + op + number);
    static const std::regex version_first(number + op + variable);
    // "KERNEL_SUBLEVEL LESS 19" gives < 2.6.19, one cut at 19.
    for (auto m = std::sregex_iterator(text.begin(), text.end(), kernel_first);
         m != std::sregex_iterator(); ++m)
        add_cuts(cmake_comparison((*m)[1]), code_of_written_version((*m)[2]),
                 position_in(name, text, m->position()), into);
    // With the number first the operator is mirrored: "2.6.20 VERSION_GREATER ${KERNEL_VERSION}"
    // becomes kernel < 2.6.20.
    for (auto m = std::sregex_iterator(text.begin(), text.end(), version_first);
         m != std::sregex_iterator(); ++m)
        add_cuts(mirrored(cmake_comparison((*m)[2])), code_of_written_version((*m)[1]),
                 position_in(name, text, m->position()), into);
}

bool is_cmake_file(const fs::path &file)
{
    return file.filename() == "CMakeLists.txt" || file.extension() == ".cmake";
}

bool is_c_file(const fs::path &file)
{
    static const std::set<std::string> extensions = {".c",  ".cc",  ".cpp", ".cxx", ".h",
                                                     ".hh", ".hpp", ".hxx", ".inc"};
    // A template of one, such as linux/version.h.in.
    if (file.extension() == ".in")
        return is_c_file(file.stem());
    return extensions.count(file.extension().string()) > 0;
}

void scan_directory(const fs::path &root, const fs::path &dir, scan &into)
{
    // A tree holding CMakeCache.txt is skipped with everything under it.
    if (fs::exists(dir / "CMakeCache.txt"))
        return; // a build tree: what it holds is made from the sources
    std::vector<fs::path> entries;
    for (const auto &entry : fs::directory_iterator(dir))
        entries.push_back(entry.path());
    // Sorting makes the order of cuts and error messages the same on every run.
    std::sort(entries.begin(), entries.end());
    for (const fs::path &path : entries) {
        // symlink_status does not follow links, so a link is neither a directory nor a regular
        // file here and is skipped.
        auto status = fs::symlink_status(path);
        if (fs::is_directory(status)) {
            // Directories whose names start with a dot are not entered.
            if (path.filename().string().front() != '.')
                scan_directory(root, path, into);
            continue;
        }
        if (!fs::is_regular_file(status) || !(is_c_file(path) || is_cmake_file(path)))
            continue;
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Files are named relative to the root with forward slashes, and the name picks the
        // scanner.
        scan_text(fs::relative(path, root).generic_string(), text, into);
    }
}

} // namespace

void scan_text(const std::string &name, const std::string &text, scan &into)
{
    if (is_cmake_file(name))
        scan_cmake(name, text, into);
    else
        scan_c(name, text, into);
}

scan scan_tree(const fs::path &root)
{
    scan into;
    scan_directory(root, root, into);
    return into;
}

std::vector<group> groups_of(const std::vector<cut> &cuts)
{
    // first_sublevel always starts a group. A cut becomes a start only if it lies after
    // first_sublevel and no later than last_sublevel, so cuts outside 2.6 or past the range are
    // ignored, and repeated cuts collapse in the set. The sublevel is the cut minus the code of
    // 2.6.0.
    std::set<int> starts = {first_sublevel};
    for (const cut &c : cuts)
        if (c.at > code_of_sublevel(first_sublevel) && c.at <= code_of_sublevel(last_sublevel))
            starts.insert(static_cast<int>(c.at - code_of_sublevel(0)));
    std::vector<group> groups;
    for (auto it = starts.begin(); it != starts.end(); ++it) {
        auto next = std::next(it);
        // Each group runs to the sublevel before the next start, the last one to last_sublevel:
        // cuts at 2.6.19 and 2.6.23 give first to 18, 19 to 22 and 23 to last.
        groups.push_back({*it, next == starts.end() ? last_sublevel : *next - 1});
    }
    return groups;
}

std::string group_name(const group &g)
{
    std::string first = "2.6." + std::to_string(g.first);
    return g.first == g.last ? first : first + " to 2.6." + std::to_string(g.last);
}

ci_list parse_ci_list(const std::string &name, const std::string &text)
{
    static const std::regex version(R"(2\.6\.(\d{1,4})(\s+[a-z0-9]+)?)");
    ci_list list;
    std::istringstream in(text);
    int line_no = 0;
    for (std::string line; std::getline(in, line);) {
        line_no++;
        // Text from '#' on is a comment, and blank lines are skipped.
        std::string entry = trimmed(line.substr(0, line.find('#')));
        if (entry.empty())
            continue;
        std::smatch m;
        // The version must fill the entry, optionally followed by one word of lowercase letters or
        // digits, as in "2.6.24 foo".
        if (std::regex_match(entry, m, version))
            list.versions.push_back({std::stoi(m[1]), line_no});
        else
            list.errors.push_back(name + ":" + std::to_string(line_no) + ": \"" + entry +
                                  "\" is not a kernel version such as 2.6.24");
    }
    return list;
}

verdict check(const scan &tree, const ci_list &list, const std::string &list_name)
{
    verdict v;
    v.failures = tree.errors;
    v.failures.insert(v.failures.end(), list.errors.begin(), list.errors.end());

    std::vector<group> groups = groups_of(tree.cuts);
    // One slot per group, pointing at the listed version that builds it.
    std::vector<const ci_version *> built_by(groups.size(), nullptr);
    for (const ci_version &version : list.versions) {
        std::string where = list_name + ":" + std::to_string(version.line) + ": ";
        std::string written = "2.6." + std::to_string(version.sublevel);
        if (version.sublevel < first_sublevel || version.sublevel > last_sublevel) {
            v.failures.push_back(where + written +
                                 " is outside the kernels the driver is built for (2.6.10 to "
                                 "2.6.26)");
            continue;
        }
        size_t g = 0;
        // An in-range sublevel always lies in some group, because the groups cover first_sublevel
        // to last_sublevel without gaps, so this stops.
        while (groups[g].last < version.sublevel)
            g++;
        // The first listed version of a group keeps it; each later one is a failure naming it.
        if (built_by[g]) {
            v.failures.push_back(where + written + " builds the group " + group_name(groups[g]) +
                                 ", which 2.6." + std::to_string(built_by[g]->sublevel) +
                                 " (line " + std::to_string(built_by[g]->line) +
                                 ") builds already: one build of a group is enough");
            continue;
        }
        built_by[g] = &version;
    }

    for (size_t g = 0; g < groups.size(); g++) {
        if (built_by[g])
            continue;
        std::string failure = "no version in " + list_name + " builds the group " +
                              group_name(groups[g]) + ", which these version tests set apart:";
        for (const cut &c : tree.cuts)
            if ((groups[g].first > first_sublevel && c.at == code_of_sublevel(groups[g].first)) ||
                (groups[g].last < last_sublevel && c.at == code_of_sublevel(groups[g].last + 1)))
                failure += "\n  " + c.place + ": " + c.line;
        v.failures.push_back(failure);
    }

    // The group list is filled only when nothing failed, and then every group has a builder, so
    // the pointers are non-null.
    if (v.failures.empty())
        for (size_t g = 0; g < groups.size(); g++)
            v.groups.push_back(group_name(groups[g]) + ": built as 2.6." +
                               std::to_string(built_by[g]->sublevel));
    return v;
}

} // namespace vzt::generations
