#include "agent/cmd/quillowmar-agent/flags.hpp"

#include "internal/base/format.hpp"

namespace quillowmar::cmd {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;

namespace {
constexpr int kHelpCode = -1;
}  // namespace

Error ErrHelp() { return Error("Hilfe angefordert").WithCode(kHelpCode); }
bool IsHelp(const Error& err) { return err.Code() == kHelpCode && err.Message() == "Hilfe angefordert"; }

namespace {

// parseBool accepts the spellings of Go's strconv.ParseBool.
base::Result<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return Fail(Error("kein Wahrheitswert"));
}

}  // namespace

void FlagSet::String(std::string* target, const std::string& name, const std::string& def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{false, target, nullptr, def, usage};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{true, nullptr, target, def ? "true" : "", usage};
}

Status FlagSet::failf(const Error& err) {
  *err_ << err.Message() << "\n";
  PrintDefaults(*err_);
  return Fail(err);
}

// parseOne handles the flag at args[i] and moves i past it; false means the
// flags have ended.
base::Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return false;
    }
  }
  std::string name = arg.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Errorf("ungültige Option: %s", arg));
  }
  ++i;

  bool hasValue = false;
  std::string value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "h" || name == "help") return Fail(ErrHelp());
    return Fail(Errorf("unbekannte Option: -%s", name));
  }
  Flag& f = it->second;
  if (f.isBool) {
    if (!hasValue) {
      *f.boolean = true;
      return true;
    }
    auto b = parseBool(value);
    if (!b) return Fail(Errorf("ungültiger Wert %q für Option -%s", value, name));
    *f.boolean = *b;
    return true;
  }
  if (!hasValue) {
    if (i >= args.size()) return Fail(Errorf("Option braucht einen Wert: -%s", name));
    value = args[i++];
  }
  *f.str = value;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    auto more = parseOne(args, i);
    if (!more) {
      if (IsHelp(more.error())) {
        PrintDefaults(*err_);
        return Fail(more.error());
      }
      return failf(more.error());
    }
    if (!*more) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  out << "Aufruf von " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    out << "  -" << name;
    if (!f.isBool) out << " text";
    out << "\n    \t" << f.usage;
    if (!f.def.empty()) {
      if (f.isBool) {
        out << " (Vorgabe: " << f.def << ")";
      } else {
        out << " (Vorgabe: " << base::Quote(f.def) << ")";
      }
    }
    out << "\n";
  }
}

}  // namespace quillowmar::cmd
