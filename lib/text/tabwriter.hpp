// Elastic tab stops: text whose cells end in tabs comes out as aligned columns. A column block is
// a run of consecutive lines that have a cell in that column; each block is as wide as its widest
// cell plus padding. The text after a line's last tab is not a cell and is written unchanged.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::text {

class TabWriter {
 public:
  enum Flag : unsigned {
    kAlignRight = 1u << 0,           // pad on the left of each cell instead of the right
    kDiscardEmptyColumns = 1u << 1,  // columns of only empty, vertical-tab-terminated cells take no room
    kTabIndent = 1u << 2,            // leading empty cells are padded with tabs whatever the pad char
    kDebug = 1u << 3,                // a '|' between columns
  };

  // Receives formatted output; an error stops all later output and is returned by Write/Flush.
  using Sink = std::function<Status(std::string_view)>;

  // minwidth: least width of a cell including padding; tabwidth: width of a tab when padding with
  // tabs; padding: added to the widest cell of a column; padchar: ' ' or '\t' (tabs force left
  // alignment). Widths count code points.
  TabWriter(Sink sink, int minwidth, int tabwidth, int padding, char padchar, unsigned flags = 0);
  // Writes to a stream; a stream in a failed state after a write is an error.
  TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags = 0);
  ~TabWriter();
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  // '\t' ends a cell, '\v' ends a cell that does not count as content for kDiscardEmptyColumns,
  // '\n' ends a line and '\f' ends a line and flushes. Lines are held back until the columns
  // they belong to are complete.
  Status Write(std::string_view text);
  // Writes everything held back. Call after the last line.
  Status Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Formats `text` in one go (a TabWriter into a string, flushed at the end).
std::string AlignTabs(std::string_view text, int minwidth, int tabwidth, int padding, char padchar,
                      unsigned flags = 0);

}  // namespace kivo::text
