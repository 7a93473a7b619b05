/*
 * Parses Debian relation fields into entries of alternatives, parses package database lines into
 * installed packages, and reports which entries no configured package meets. parse_relations
 * splits on commas, then on pipes, and hands each piece to parse_relation. parse_installed_line
 * reuses parse_relations for the Provides field. unmet checks each entry against installed names
 * and their provides through a version check the caller supplies, and to_text turns the entries it
 * cannot meet back into text. The first parse error ends the whole parse and is returned.
 */
#include "platform/deb_relations.hpp"

#include <fmt/format.h>

namespace velmora::deb {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The result always has at least one part: an empty input or a trailing separator yields an empty
// part, so "a," gives "a" and "", and parse_relations then fails on the empty piece as naming no
// package.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

// Names take only lowercase letters, digits and + - .; an uppercase letter ends the name, and what
// follows then fails as unexpected text.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '~' || c == ':' || c == '-';
}

Result<Relation> parse_relation(std::string_view text) {
  const std::string_view whole = trim(text);
  std::string_view s = whole;
  Relation relation;
  std::size_t n = 0;
  while (n < s.size() && name_char(s[n])) ++n;
  if (n == 0) return fail(fmt::format("\"{}\" names no package", whole));
  relation.name = std::string(s.substr(0, n));
  s.remove_prefix(n);
  // The qualifier is checked for a non-empty name but not stored in the relation.
  if (!s.empty() && s.front() == ':') {  // architecture qualifier: any, native or a name
    s.remove_prefix(1);
    std::size_t q = 0;
    while (q < s.size() && name_char(s[q])) ++q;
    if (q == 0) return fail(fmt::format("\"{}\" has an empty architecture", whole));
    s.remove_prefix(q);
  }
  s = trim(s);
  if (!s.empty() && s.front() == '(') {
    // Only the first ')' closes the version part; any text after it is left in s and fails as
    // unexpected text below.
    const auto close = s.find(')');
    if (close == std::string_view::npos) return fail(fmt::format("\"{}\" is not closed", whole));
    std::string_view inside = trim(s.substr(1, close - 1));
    s = trim(s.substr(close + 1));
    std::size_t o = 0;
    while (o < inside.size() && (inside[o] == '<' || inside[o] == '>' || inside[o] == '=')) ++o;
    std::string op(inside.substr(0, o));
    // The old forms "<" and ">" meant "<=" and ">=".
    if (op == "<") op = "<=";
    if (op == ">") op = ">=";
    if (op != "<<" && op != "<=" && op != "=" && op != ">=" && op != ">>") {
      return fail(fmt::format("\"{}\" has no valid version relation", whole));
    }
    const std::string_view version = trim(inside.substr(o));
    if (version.empty()) return fail(fmt::format("\"{}\" has no version", whole));
    for (char c : version) {
      if (!version_char(c)) return fail(fmt::format("\"{}\" has an invalid version", whole));
    }
    relation.op = std::move(op);
    relation.version = std::string(version);
  }
  if (!s.empty()) return fail(fmt::format("\"{}\" has unexpected text", whole));
  return relation;
}

}  // namespace

Result<std::vector<Alternatives>> parse_relations(std::string_view field) {
  std::vector<Alternatives> entries;
  // A field of only whitespace gives no entries, instead of one empty piece that would fail as
  // naming no package.
  if (trim(field).empty()) return entries;
  for (std::string_view entry : split(field, ',')) {
    Alternatives alternatives;
    for (std::string_view one : split(entry, '|')) {
      auto relation = parse_relation(one);
      if (!relation) return fail(relation.error());
      alternatives.push_back(std::move(*relation));
    }
    entries.push_back(std::move(alternatives));
  }
  return entries;
}

std::string to_text(const Alternatives& entry) {
  std::string text;
  for (const Relation& r : entry) {
    if (!text.empty()) text += " | ";
    text += r.name;
    if (!r.op.empty()) text += fmt::format(" ({} {})", r.op, r.version);
  }
  return text;
}

Result<Installed> parse_installed_line(std::string_view line) {
  const auto fields = split(line, '\t');
  if (fields.size() != 4) return fail(fmt::format("\"{}\" is not a package line", line));
  Installed package;
  package.name = std::string(trim(fields[0]));
  package.version = std::string(trim(fields[1]));
  // Status is three words such as "install ok installed"; only the second and third decide
  // configured.
  const auto status = split(trim(fields[2]), ' ');
  if (package.name.empty() || status.size() != 3) {
    return fail(fmt::format("\"{}\" is not a package line", line));
  }
  package.configured =
      status[1] == "ok" && (status[2] == "installed" || status[2] == "triggers-pending" ||
                            status[2] == "triggers-awaited");
  auto provides = parse_relations(fields[3]);
  if (!provides) return fail(provides.error());
  for (auto& entry : *provides) {
    // A provided name must stand alone, so a Provides entry with "|" alternatives is rejected.
    if (entry.size() != 1) return fail(fmt::format("\"{}\" provides alternatives", line));
    package.provides.push_back(std::move(entry.front()));
  }
  return package;
}

std::vector<std::string> unmet(const std::vector<Alternatives>& depends,
                               const std::vector<Installed>& installed, const VersionCheck& holds) {
  auto meets = [&](const Relation& wanted) {
    for (const Installed& p : installed) {
      // A package that is not configured meets nothing, neither by its own name nor by what it
      // provides.
      if (!p.configured) continue;
      if (p.name == wanted.name &&
          (wanted.op.empty() || holds(p.version, wanted.op, wanted.version))) {
        return true;
      }
      for (const Relation& provided : p.provides) {
        if (provided.name != wanted.name) continue;
        if (wanted.op.empty()) return true;
        // A provided name meets a versioned relation only through an exact "=" version, so a plain
        // "foo" in Provides never meets "foo (>= 1)".
        if (provided.op == "=" && holds(provided.version, wanted.op, wanted.version)) return true;
      }
    }
    return false;
  };
  std::vector<std::string> missing;
  for (const Alternatives& entry : depends) {
    bool met = false;
    for (const Relation& alternative : entry) {
      if (meets(alternative)) {
        met = true;
        break;
      }
    }
    // The whole entry is reported, alternatives included, for example "a (>= 1) | b".
    if (!met) missing.push_back(to_text(entry));
  }
  return missing;
}

}  // namespace velmora::deb
