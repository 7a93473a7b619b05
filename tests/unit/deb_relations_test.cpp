/*
 * Tests three pieces of the Debian package-relation support: parse_relations,
 * parse_installed_line, and the unmet check that joins the two. Every test walks a table of cases.
 * Parsed relations are printed back with to_text, so normalised forms can be compared as plain
 * strings. unmet receives the installed records plus a version-comparison callback, which lets
 * these tests use simple numeric versions instead of a real comparator.
 */
#include "platform/deb_relations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(DebRelations, ParsesFieldsAsDpkgWritesThem) {
  struct Case {
    const char* field;
    std::vector<std::string> entries;  // each entry as text again
  };
  // The two blank fields must parse to an empty list, not an error. An alternative group ("a | b")
  // stays a single entry. A line break inside the field is read as plain spacing. The ":any"
  // qualifier does not appear in the printed form.
  const std::vector<Case> cases = {
      {"", {}},
      {"  ", {}},
      {"libc6 (>= 2.34)", {"libc6 (>= 2.34)"}},
      {"libc6 (>= 2.34), libgtk-3-0 (>= 3.24.0),\n libstdc++6",
       {"libc6 (>= 2.34)", "libgtk-3-0 (>= 3.24.0)", "libstdc++6"}},
      {"default-dbus-session-bus | dbus-session-bus",
       {"default-dbus-session-bus | dbus-session-bus"}},
      {"python3:any (>=3.11~)", {"python3 (>= 3.11~)"}},
      {"foo (<< 1:2.0-1), bar (= 1.0+b1)", {"foo (<< 1:2.0-1)", "bar (= 1.0+b1)"}},
      // The old forms of "<=" and ">=".
      {"foo (< 2), bar (> 1)", {"foo (<= 2)", "bar (>= 1)"}},
  };
  for (const auto& c : cases) {
    auto parsed = deb::parse_relations(c.field);
    // ASSERT stops the whole case loop at the first parse failure and reports both the field and
    // the parser's error text.
    ASSERT_TRUE(parsed) << c.field << ": " << parsed.error();
    std::vector<std::string> texts;
    // Printing each parsed entry back with to_text shows how the parser normalised it, for example
    // spacing, the arch qualifier and the old operators.
    for (const auto& entry : *parsed) texts.push_back(deb::to_text(entry));
    EXPECT_EQ(texts, c.entries) << c.field;
  }
}

TEST(DebRelations, MalformedFieldsAreErrors) {
  // Each of these must fail: a trailing comma, an unclosed bracket, an unknown operator, an empty
  // version, two names with no comma, an uppercase name, a stray character in the version, a group
  // that opens with "|", and an empty qualifier.
  for (const char* field : {"foo,", "foo (>= 1", "foo (~ 1)", "foo (>= )", "foo bar", "Foo",
                            "foo (>= 1;rm)", "| foo", "foo:"}) {
    EXPECT_FALSE(deb::parse_relations(field)) << field;
  }
}

TEST(DebRelations, InstalledPackagesMeetDependencies) {
  // The lambda returns a value, so it uses EXPECT rather than ASSERT, because gtest's ASSERT
  // macros only work in functions that return void. A line that fails to parse still yields a
  // default Installed, so the table can be built.
  auto line = [](const char* text) {
    auto parsed = deb::parse_installed_line(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : deb::Installed{};
  };
  // Each record is tab-separated as name, version, status and a comma list of names the package
  // provides. Only a status ending in "installed" or "triggers-pending" leads to a met dependency
  // in the cases below.
  const std::vector<deb::Installed> installed = {
      line("libc6\t2.36-9\tinstall ok installed\t"),
      line("libgtk-3-0\t3.24.38-2\tinstall ok triggers-pending\t"),
      line("dbus\t1.14.10-1\tinstall ok installed\tdbus-session-bus, dbus-system-bus"),
      line("libfoo1\t1.0\tinstall ok installed\tlibfoo-abi (= 7)"),
      // Present but not usable: unpacked only, removed with its files kept.
      line("libhalf\t2.0\tinstall reinstreq half-installed\t"),
      line("libgone\t3.0\tdeinstall ok config-files\t"),
  };
  // Versions are plain numbers here; the helper asks dpkg.
  auto holds = [](const std::string& v, const std::string& op, const std::string& w) {
    // std::stod stops at the first character it cannot read, so "2.36-9" becomes 2.36 and
    // "3.24.38-2" becomes 3.24. With those values, ">= 3.24" is met and ">= 2.37" is not.
    const double a = std::stod(v), b = std::stod(w);
    // Any operator other than the four listed falls through to equality, which covers "=".
    return op == ">="   ? a >= b
           : op == ">>" ? a > b
           : op == "<=" ? a <= b
           : op == "<<" ? a < b
                        : a == b;
  };
  struct Case {
    const char* depends;
    std::vector<std::string> unmet;
  };
  // unmet returns the printed form of each relation group that no usable package satisfies. Take
  // the last case: libgone only has its config files, and libmissing is absent, so the whole group
  // is reported while libc6 passes. An unversioned provide does not meet a versioned requirement,
  // but a provide that carries its own version can.
  const std::vector<Case> cases = {
      {"libc6 (>= 2.34), libgtk-3-0 (>= 3.24)", {}},
      {"libc6 (>= 2.37)", {"libc6 (>= 2.37)"}},
      {"libc6 (<< 2.36)", {"libc6 (<< 2.36)"}},
      {"default-dbus-session-bus | dbus-session-bus", {}},  // provided, unversioned
      {"libfoo-abi (>= 7)", {}},                            // provided with its version
      {"libfoo-abi (>= 8)", {"libfoo-abi (>= 8)"}},
      {"dbus-session-bus (>= 1)", {"dbus-session-bus (>= 1)"}},  // unversioned provide
      {"libhalf", {"libhalf"}},
      {"libgone | libmissing (>= 1), libc6", {"libgone | libmissing (>= 1)"}},
  };
  for (const auto& c : cases) {
    auto relations = deb::parse_relations(c.depends);
    ASSERT_TRUE(relations) << c.depends;
    // The comparison is passed in, so unmet compares versions only through holds here.
    EXPECT_EQ(deb::unmet(*relations, installed, holds), c.unmet) << c.depends;
  }
}

TEST(DebRelations, MalformedDatabaseLinesAreErrors) {
  // These lines must be rejected: an empty line, too few fields, a status of a single word, an
  // empty package name, and a provides list containing an alternative.
  for (const char* text : {"", "libc6\t2.36", "libc6\t2.36\tinstalled\t",
                           "\t2.36\tinstall ok installed\t", "a\t1\tinstall ok installed\tb | c"}) {
    EXPECT_FALSE(deb::parse_installed_line(text)) << text;
  }
}

}  // namespace
}  // namespace velmora
