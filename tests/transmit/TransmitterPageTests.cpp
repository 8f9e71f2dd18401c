// docs/TRANSMITTERS.md, from which listeners in other languages are written, says what the
// layout header says: every table's rows, offsets and sizes against the records' own, each table
// covering its record without gaps, and the file's sizes and magic.

#include <protocol/transmit/SharedTransmitterTable.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace keyferry;

namespace
{
// Reads the whole page at the path KEYFERRY_TRANSMITTERS_PAGE names, afresh for each use. A page
// that cannot be opened yields empty text, so every table lookup comes back empty and the checks
// fail.
std::string page()
{
    std::ifstream in (KEYFERRY_TRANSMITTERS_PAGE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Offset and size in bytes, as one table row states them.
struct Row
{
    std::size_t offset;
    std::size_t size;
};

// Splits a row at its bars, drops what comes before the first bar and trims spaces, but not tabs,
// from each cell: '| 8 | 4 | uint32 | version |' gives 8, 4, uint32 and version. An empty cell
// stays as an empty string, so the columns keep their places.
std::vector<std::string> cellsOf (const std::string& line)
{
    std::vector<std::string> cells;
    std::stringstream stream (line);
    std::string cell;
    std::getline (stream, cell, '|'); // before the first bar
    while (std::getline (stream, cell, '|'))
    {
        const auto first = cell.find_first_not_of (' ');
        const auto last = cell.find_last_not_of (' ');
        cells.push_back (first == std::string::npos ? std::string() : cell.substr (first, last - first + 1));
    }
    return cells;
}

// The first table after the heading that starts with 'heading' whose header row starts with
// "Offset | Size | Type | Field": field name -> offset and size.
std::map<std::string, Row> tableAfter (const std::string& text, const std::string& heading)
{
    std::map<std::string, Row> rows;
    // The heading must begin a line, since a newline is searched for before it. A line that only
    // starts with this text also matches, which is how the sentence before the clock record's
    // table is found.
    auto at = text.find ("\n" + heading);
    if (at == std::string::npos)
        return rows;
    // Searched from the heading on, so the table found is the first one after it, even when
    // earlier sections hold tables of the same shape.
    at = text.find ("| Offset | Size | Type | Field |", at);
    std::stringstream lines (text.substr (at));
    std::string line;
    std::getline (lines, line); // the header row
    std::getline (lines, line); // the rule
    // Rows run until the first line that does not start with a bar, such as the blank line after
    // the table.
    while (std::getline (lines, line) && line.rfind ("|", 0) == 0)
    {
        const auto cells = cellsOf (line);
        // Rows with fewer than four cells are skipped. The fourth cell is the key, so a field
        // listed twice keeps only its last row and the row count drops. An offset or size that is
        // not a number makes std::stoul throw, which fails the test.
        if (cells.size() >= 4)
            rows[cells[3]] = { std::stoul (cells[0]), std::stoul (cells[1]) };
    }
    return rows;
}

// Equal row counts, together with every expected field being present, mean the page lists no field
// the layout lacks. The sizes must add up to the record's size, so with each offset checked
// against offsetof, a gap or an extra byte in the table shows as a different total.
void expectTable (const std::string& heading, const std::map<std::string, Row>& expected, std::size_t recordSize)
{
    SCOPED_TRACE (heading);
    const auto rows = tableAfter (page(), heading);
    ASSERT_EQ (rows.size(), expected.size());
    std::size_t covered = 0;
    for (const auto& [field, row] : expected)
    {
        SCOPED_TRACE (field);
        ASSERT_EQ (rows.count (field), 1u);
        EXPECT_EQ (rows.at (field).offset, row.offset);
        EXPECT_EQ (rows.at (field).size, row.size);
        covered += rows.at (field).size;
    }
    EXPECT_EQ (covered, recordSize);
}
} // namespace

TEST (TransmitterPage, EveryTableMatchesTheLayout)
{
    // The header is 8 + 4 + 4 + 4 + 4 + 40 = 64 bytes, which must equal where the slots begin.
    // Magic, version and recordSize have fixed offsets 0, 8 and 12; the other offsets come from
    // the struct.
    expectTable ("## Header", { { "magic", { 0, 8 } }, { "version", { 8, 4 } }, { "recordSize", { 12, 4 } },
                                { "changeCounter", { offsetof (SharedTransmitterTable, changeCounter), 4 } },
                                { "activeCount", { offsetof (SharedTransmitterTable, activeCount), 4 } },
                                { "reserved", { 24, 40 } } },
                 offsetof (SharedTransmitterTable, slots));

    // Scalar fields have fixed sizes, so a change of a field's type shows as a mismatch; array
    // fields take their size from the struct.
    expectTable ("### The claim", { { "sequence", { offsetof (TransmitterClaim, sequence), 4 } },
                                    { "active", { offsetof (TransmitterClaim, active), 4 } },
                                    { "id", { offsetof (TransmitterClaim, id), sizeof (TransmitterClaim::id) } },
                                    { "name", { offsetof (TransmitterClaim, name), sizeof (TransmitterClaim::name) } },
                                    { "firstEvent", { offsetof (TransmitterClaim, firstEvent), 8 } },
                                    { "firstBlock", { offsetof (TransmitterClaim, firstBlock), 8 } },
                                    { "reserved", { offsetof (TransmitterClaim, reserved), sizeof (TransmitterClaim::reserved) } } },
                 sizeof (TransmitterClaim));

    expectTable ("### The counters", { { "eventsWritten", { offsetof (TransmitterCounters, eventsWritten), 8 } },
                                       { "blocksWritten", { offsetof (TransmitterCounters, blocksWritten), 8 } },
                                       { "droppedEvents", { offsetof (TransmitterCounters, droppedEvents), 8 } },
                                       { "reserved", { offsetof (TransmitterCounters, reserved), sizeof (TransmitterCounters::reserved) } } },
                 sizeof (TransmitterCounters));

    expectTable ("### A block record", { { "stamp", { offsetof (TransmitterBlock, stamp), 8 } },
                                         { "barStart", { offsetof (TransmitterBlock, barStart), 8 } },
                                         { "clock", { offsetof (TransmitterBlock, clock), sizeof (BlockClockRecord) } } },
                 sizeof (TransmitterBlock));

    // Not a heading but the start of the sentence that introduces the clock record's table, which
    // tableAfter matches the same way.
    expectTable ("The clock record at record offset", {
                     { "sequence", { offsetof (BlockClockRecord, sequence), 4 } },
                     { "flags", { offsetof (BlockClockRecord, flags), 4 } },
                     { "claimId", { offsetof (BlockClockRecord, claimId), sizeof (BlockClockRecord::claimId) } },
                     { "blockStartNanos", { offsetof (BlockClockRecord, blockStartNanos), 8 } },
                     { "sampleCount", { offsetof (BlockClockRecord, sampleCount), 8 } },
                     { "blockLength", { offsetof (BlockClockRecord, blockLength), 4 } },
                     { "timeSignature", { offsetof (BlockClockRecord, timeSignature), 4 } },
                     { "sampleRate", { offsetof (BlockClockRecord, sampleRate), 8 } },
                     { "tempo", { offsetof (BlockClockRecord, tempo), 8 } },
                     { "ppqPosition", { offsetof (BlockClockRecord, ppqPosition), 8 } },
                     { "hostSamplePosition", { offsetof (BlockClockRecord, hostSamplePosition), 8 } },
                     { "lateMessages, droppedMessages", { offsetof (BlockClockRecord, lateMessages), 16 } },
                     { "reserved", { offsetof (BlockClockRecord, reserved), sizeof (BlockClockRecord::reserved) } } },
                 sizeof (BlockClockRecord));

    expectTable ("### An event entry", { { "stamp", { offsetof (TransmitterEvent, stamp), 8 } },
                                         { "position", { offsetof (TransmitterEvent, position), 8 } },
                                         { "block", { offsetof (TransmitterEvent, block), 8 } },
                                         { "size", { offsetof (TransmitterEvent, size), 2 } },
                                         { "flags", { offsetof (TransmitterEvent, flags), 2 } },
                                         { "eventSize", { offsetof (TransmitterEvent, eventSize), 4 } },
                                         { "data", { offsetof (TransmitterEvent, data), sizeof (TransmitterEvent::data) } } },
                 sizeof (TransmitterEvent));
}

TEST (TransmitterPage, SizesMagicAndConstantsMatchTheLayout)
{
    // Each check is a verbatim phrase, so the page's wording, its emphasis marks and the × and −
    // signs must match exactly, not only the numbers.
    const auto text = page();
    const auto says = [&] (const std::string& phrase) { return text.find (phrase) != std::string::npos; };

    EXPECT_TRUE (says ("exactly **" + std::to_string (TransmitterFileSize) + "**"));
    EXPECT_TRUE (says ("`" + std::string (TransmitterFileMagic, 8) + "`"));
    EXPECT_TRUE (says ("| " + std::to_string (TransmitterSlotSize) + ", the size of one slot |"));
    // Slot i begins at the offset of the slots plus TransmitterSlotSize × i; slot 2, for instance,
    // lies two slot sizes past the first.
    EXPECT_TRUE (says ("## Slot *i*: offset " + std::to_string (offsetof (SharedTransmitterTable, slots)) + " + "
                       + std::to_string (TransmitterSlotSize) + " × *i*"));
    // The ring rows give their offset within the slot and their size as count × record size.
    EXPECT_TRUE (says ("| " + std::to_string (offsetof (TransmitterSlot, blocks)) + " | " + std::to_string (BlockCapacity) + " × "
                       + std::to_string (sizeof (TransmitterBlock)) + " |"));
    EXPECT_TRUE (says ("| " + std::to_string (offsetof (TransmitterSlot, events)) + " | " + std::to_string (EventCapacity) + " × "
                       + std::to_string (sizeof (TransmitterEvent)) + " |"));
    EXPECT_TRUE (says ("*w* − *next* > " + std::to_string (EventCapacity)));
    EXPECT_TRUE (says ("at most " + std::to_string (MaxEntriesPerBlock) + " entries per block"));
    EXPECT_TRUE (says ("longer than " + std::to_string (MaxEventSize) + " bytes"));
    EXPECT_TRUE (says ("holds the last " + std::to_string (BlockCapacity) + " blocks"));
}
