// The command line of a desktop entry's Exec key, split into the argument
// list that is executed directly (never by a shell), with its field codes
// expanded from the entry's own values only. Pure functions, header-only so
// the rules can be tested without a desktop; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::x11 {

// The entry's own values that field codes may bring in.
struct DesktopExecValues {
  std::string name;  // %c: the localized Name
  std::string icon;  // %i: --icon and the Icon value
};

// Splits an Exec value (as the key file reads it, string escapes already
// undone) into arguments:
//   - blanks separate arguments outside quotes;
//   - "..." quotes, inside which a backslash escapes " ` $ and \ only;
//   - '...' quotes literally, and a backslash outside quotes escapes the next
//     character, as the common parsers of these files also accept;
//   - outside quotes, %% is a percent sign, %c the name, an argument that is
//     exactly %i becomes "--icon" and the icon (nothing without an icon);
//     every other field code (%f %F %u %U for the files and addresses the
//     helper never passes, %k, %d %D %n %N %v %m, and unknown ones) is
//     removed, and an argument made of removed codes only disappears.
// A quote left open, or an empty result, makes the line unusable: nullopt.
inline std::optional<std::vector<std::string>> desktopExecArguments(std::string_view exec,
                                                                    const DesktopExecValues& values) {
  std::vector<std::string> args;
  std::string current;
  bool inToken = false;   // something started the current argument
  bool literal = false;   // it holds text, not only removed codes
  bool iconOnly = false;  // it is exactly %i so far
  auto finish = [&] {
    if (iconOnly) {
      if (!values.icon.empty()) {
        args.emplace_back("--icon");
        args.push_back(values.icon);
      }
    } else if (literal) {
      args.push_back(current);
    }
    current.clear();
    inToken = literal = iconOnly = false;
  };
  auto text = [&](std::string_view s) {
    if (iconOnly) {
      // %i followed by more text: the code was part of a larger argument.
      iconOnly = false;
    }
    current.append(s);
    inToken = literal = true;
  };

  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inToken) finish();
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      std::string quoted;
      bool closed = false;
      for (; j < exec.size(); ++j) {
        char q = exec[j];
        if (q == '\\' && j + 1 < exec.size() &&
            (exec[j + 1] == '"' || exec[j + 1] == '`' || exec[j + 1] == '$' || exec[j + 1] == '\\')) {
          quoted.push_back(exec[++j]);
        } else if (q == '"') {
          closed = true;
          break;
        } else {
          quoted.push_back(q);
        }
      }
      if (!closed) return std::nullopt;
      text(quoted);
      i = j;
      continue;
    }
    if (c == '\'') {
      auto end = exec.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      text(exec.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < exec.size()) text(exec.substr(++i, 1));
      continue;
    }
    if (c == '%' && i + 1 < exec.size()) {
      char code = exec[++i];
      if (code == '%') {
        text("%");
      } else if (code == 'c') {
        if (!values.name.empty()) text(values.name);
        inToken = true;
      } else if (code == 'i' && !inToken) {
        inToken = iconOnly = true;
      } else {
        if (iconOnly) iconOnly = false;
        inToken = true;
      }
      continue;
    }
    text(std::string_view(&exec[i], 1));
  }
  if (inToken) finish();
  if (args.empty()) return std::nullopt;
  return args;
}

// The desktop-file ID of an entry from its path below an applications
// folder: "kde/konsole.desktop" is "kde-konsole". Without the ending, which
// is how the helper names applications.
inline std::string desktopIdOf(std::string relativePath) {
  constexpr std::string_view ending = ".desktop";
  if (relativePath.size() >= ending.size() &&
      relativePath.compare(relativePath.size() - ending.size(), ending.size(), ending) == 0)
    relativePath.resize(relativePath.size() - ending.size());
  for (char& c : relativePath)
    if (c == '/') c = '-';
  return relativePath;
}

}  // namespace vellora::x11
