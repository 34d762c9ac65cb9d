// Shell completion: the hidden `__complete` protocol and the scripts that call it.
//
// A shell script runs "<prog> __complete <words before the cursor...> <word at the cursor>". The
// program prints one candidate per line ("value" or "value<TAB>description"), then a line ":<N>"
// where N is a bit set of the directives below. `__completeNoDesc` prints no descriptions.
#pragma once

#include <iosfwd>
#include <string>

#include "lib/cli/command.hpp"

namespace kivo::cli {

enum CompDirective : int {
  kCompDefault = 0,
  kCompError = 1,          // completion failed: offer nothing
  kCompNoSpace = 2,        // no blank after the completed word
  kCompNoFileComp = 4,     // no file names when there are no candidates
  kCompFilterFileExt = 8,  // candidates are file extensions to filter file names by
  kCompFilterDirs = 16,    // complete directory names only
  kCompKeepOrder = 32,     // keep the candidates' order
};

inline constexpr const char* kCompleteCmdName = "__complete";
inline constexpr const char* kCompleteNoDescCmdName = "__completeNoDesc";

// Candidates for `words` (the last element is the word being completed; it may be empty), resolved
// from `root` exactly as the hidden command does.
Completions Complete(Command& root, const Args& words, bool descriptions = true);

// Scripts for the whole tree under `root`, registering completion for root.Name().
void GenBashCompletionV2(std::ostream& out, const Command& root, bool descriptions);
void GenZshCompletion(std::ostream& out, const Command& root);
void GenFishCompletion(std::ostream& out, const Command& root, bool descriptions);
void GenPowerShellCompletion(std::ostream& out, const Command& root, bool descriptions);

}  // namespace kivo::cli
