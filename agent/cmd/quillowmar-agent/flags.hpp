// A small command-line flag parser in the manner of Go's flag package:
// "-name value", "-name=value", "--name value", "--name=value"; switches
// take no value ("-version") or an explicit one ("-version=true"). Parsing
// stops at the first argument that is not a flag, or after "--".
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/result.hpp"

namespace quillowmar::cmd {

class FlagSet {
 public:
  // Messages and the flag list go to err.
  FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(&err) {}

  // The flags write their values into the given variables, which start with
  // the defaults and must outlive the FlagSet.
  void String(std::string* target, const std::string& name, const std::string& def, const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);

  // Parse reads flags from args. On a problem (unknown flag, missing or bad
  // value, "-h"/"-help") it writes the message and the flag list to err and
  // returns the error.
  base::Status Parse(const std::vector<std::string>& args);

  // Args are the arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Name() const { return name_; }

  // PrintDefaults writes the flag list with the help texts, by name.
  void PrintDefaults(std::ostream& out) const;

 private:
  struct Flag {
    bool isBool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
    std::string usage;
  };
  base::Status failf(const base::Error& err);
  base::Result<bool> parseOne(const std::vector<std::string>& args, size_t& i);

  std::string name_;
  std::ostream* err_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// ErrHelp is the error of a help request ("-h", "-help").
base::Error ErrHelp();
bool IsHelp(const base::Error& err);

}  // namespace quillowmar::cmd
