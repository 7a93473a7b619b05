// Debian package relations (the Depends and Pre-Depends fields of a binary
// package) and whether the packages installed on a system meet them: the
// install helper refuses a release whose dependencies are missing before
// anything of it is unpacked, so that a half-configured package never blocks
// the system's package manager.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace velmora::deb {

// "name", "name (>= 1.2)", "name:any (<< 2)": the architecture qualifier is
// dropped; `op` is one of "<<", "<=", "=", ">=", ">>" or empty.
struct Relation {
  std::string name;
  std::string op;
  std::string version;
};
// One comma-separated entry: any one of its alternatives ("a | b") meets it.
using Alternatives = std::vector<Relation>;

// Parses a relation field ("a (>= 1), b | c"); an empty field has no entries.
Result<std::vector<Alternatives>> parse_relations(std::string_view field);

// An entry as text again ("a (>= 1) | b").
std::string to_text(const Alternatives& entry);

// A package as the package database lists it.
struct Installed {
  std::string name;
  std::string version;
  bool configured = false;         // installed and configured (triggers may be pending)
  std::vector<Relation> provides;  // only "=" versions count for a versioned relation
};

// Parses one line of `dpkg-query --showformat='${Package}\t${Version}\t${Status}\t${Provides}\n'`.
Result<Installed> parse_installed_line(std::string_view line);

// Whether `version` `op` `wanted` holds (dpkg's version order).
using VersionCheck = std::function<bool(const std::string& version, const std::string& op,
                                        const std::string& wanted)>;

// The entries of `depends` that no configured package (or what it provides)
// meets, as text.
std::vector<std::string> unmet(const std::vector<Alternatives>& depends,
                               const std::vector<Installed>& installed, const VersionCheck& holds);

}  // namespace velmora::deb
