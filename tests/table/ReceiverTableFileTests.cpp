// Finding, creating and replacing the table file.

#include "../support/TableFileView.h"
#include "../support/TemporaryHome.h"

#include <table/ReceiverTable.h>

#include <gtest/gtest.h>

using namespace keyferry;

namespace
{
using keyferry::TableFileSize;

juce::MemoryBlock readWhole (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

// An empty block also counts as all zero, since all_of over no bytes is true.
bool allZero (const juce::MemoryBlock& bytes)
{
    const auto* data = static_cast<const std::uint8_t*> (bytes.getData());
    return std::all_of (data, data + bytes.getSize(), [] (auto b) { return b == 0; });
}

// The parent folder is made first. A failed assertion here ends only this helper, not the calling
// test.
void writeFile (const juce::File& file, const juce::MemoryBlock& bytes)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

// Byte i is (7i + 3) mod 256, so 3, 10, 17, and so on. A zeroed replacement cannot match it.
juce::MemoryBlock patterned (std::size_t size)
{
    juce::MemoryBlock bytes (size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char> ((i * 7 + 3) & 0xff);
    return bytes;
}
} // namespace

TEST (ReceiverTableFile, MissingFileIsCreatedAsZeros)
{
    const TemporaryHome home;
    const ReceiverTable table;

    EXPECT_TRUE (table.isMapped());
    const auto bytes = readWhole (home.getTableFile());
    EXPECT_EQ (bytes.getSize(), TableFileSize);
    EXPECT_TRUE (allZero (bytes));
}

// The file is read back after the inner scope has destroyed the table. This shows neither mapping
// nor teardown changed a byte.
TEST (ReceiverTableFile, RightSizedFileIsUsedUnchanged)
{
    const TemporaryHome home;
    auto original = patterned (TableFileSize);
    writeFile (home.getTableFile(), original);

    {
        const ReceiverTable table;
        EXPECT_TRUE (table.isMapped());
    }

    EXPECT_EQ (readWhole (home.getTableFile()), original);
}

// The image starts as zeros. Marking slots 0 and 1 active, 1 and 0xff, makes the first claim skip
// both and land on 2.
TEST (ReceiverTableFile, SlotsLeftHeldInTheFileStayHeld)
{
    const TemporaryHome home;
    juce::MemoryBlock image (TableFileSize, true);
    auto* table = static_cast<keyferry::SharedReceiverTable*> (image.getData());
    table->slots[0].active = 1;
    table->slots[1].active = 0xff; // any nonzero byte counts as held
    writeFile (home.getTableFile(), image);

    ReceiverTable receiverTable;
    EXPECT_EQ (receiverTable.RegisterReceiver ("Receiver"), 2);
}

class ReceiverTableWrongFile : public ::testing::TestWithParam<std::size_t>
{
};

// For each wrong size (empty, one byte, one short and one over), the file comes back exactly
// TableFileSize bytes long and all zero.
TEST_P (ReceiverTableWrongFile, IsReplacedByZeros)
{
    const TemporaryHome home;
    writeFile (home.getTableFile(), patterned (GetParam()));

    const ReceiverTable table;

    EXPECT_TRUE (table.isMapped());
    const auto bytes = readWhole (home.getTableFile());
    EXPECT_EQ (bytes.getSize(), TableFileSize);
    EXPECT_TRUE (allZero (bytes));
}

INSTANTIATE_TEST_SUITE_P (Sizes, ReceiverTableWrongFile, ::testing::Values (0, 1, TableFileSize - 1, TableFileSize + 1));

// A directory sitting at the file's path is replaced by a mapped file.
TEST (ReceiverTableFile, EmptyFolderAtThePathIsReplaced)
{
    const TemporaryHome home;
    ASSERT_TRUE (home.getTableFile().createDirectory().wasOk());

    const ReceiverTable table;

    EXPECT_TRUE (table.isMapped());
    EXPECT_TRUE (home.getTableFile().existsAsFile());
}

TEST (ReceiverTableFile, UnmappedTableRefusesEverySlotOperation)
{
    const TemporaryHome home;
    // A plain file where the folder should be: the folder cannot be made.
    ASSERT_TRUE (home.getFolder().getChildFile (".config").replaceWithText ("in the way"));

    ReceiverTable table;
    juce::MidiBuffer buffer;

    // Without a mapping, every call refuses. The buffer stays empty, and no table file is created.
    EXPECT_FALSE (table.isMapped());
    EXPECT_EQ (table.RegisterReceiver ("Receiver"), -1);
    EXPECT_FALSE (table.TakeResetRequest (0));
    EXPECT_FALSE (table.ReadMidi (0, buffer));
    table.UnregisterReceiver (0);
    EXPECT_TRUE (buffer.isEmpty());
    EXPECT_FALSE (home.getTableFile().exists());
}

// Two tables in one process share a single file. A third, raw view sees both claims in
// activeCount.
TEST (ReceiverTableFile, TwoTablesShareOneFile)
{
    const TemporaryHome home;
    ReceiverTable first;
    ReceiverTable second;

    EXPECT_EQ (first.RegisterReceiver ("Receiver"), 0);
    EXPECT_EQ (second.RegisterReceiver ("Receiver"), 1);

    const TableFileView view (home.getTableFile());
    EXPECT_EQ (view.table().activeCount.load(), 2u);
}
