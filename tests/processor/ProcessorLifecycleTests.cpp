// Claiming, releasing and naming across the processor's lifecycle.

#include "../support/TableFileView.h"
#include "../support/TemporaryHome.h"

#include <processor/KeyferryReceiverProcessor.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace keyferry;

namespace
{
class ProcessorLifecycle : public ::testing::Test
{
protected:
    TemporaryHome home;

    // Construction alone claims a slot: getSlotIndex is checked without any prepare, and each new
    // instance takes the lowest free slot of this home's table.
    std::unique_ptr<KeyferryReceiverProcessor> make() { return std::make_unique<KeyferryReceiverProcessor>(); }
    // Each call opens a new view of the table file, so each read sees the shared state as it is at
    // that moment.
    TableFileView view() const { return TableFileView (home.getTableFile()); }
};
} // namespace

// Nine instances fill slots 0 to 8. The table keeps the plain name "Receiver" while the display
// name adds the slot number plus one, and the tenth instance gets -1.
TEST_F (ProcessorLifecycle, InstancesAreNumberedInOrderAndTheTenthIsDisconnected)
{
    std::vector<std::unique_ptr<KeyferryReceiverProcessor>> instances;
    for (int i = 0; i < 10; ++i)
        instances.push_back (make());

    for (int i = 0; i < 9; ++i)
    {
        EXPECT_EQ (instances[(size_t) i]->getSlotIndex(), i);
        EXPECT_EQ (instances[(size_t) i]->getDisplayName(), "Receiver " + juce::String (i + 1));
        EXPECT_STREQ (view().slot (i).name, "Receiver");
    }

    EXPECT_EQ (instances[9]->getSlotIndex(), -1);
    EXPECT_EQ (instances[9]->getDisplayName(), "Disconnected");

    // A slot freed later is taken by the next prepare of the instance that had none.
    instances[4].reset();
    // An instance without a slot claims one on prepare; slot 4 is the lowest free one once
    // instance 4 is destroyed.
    instances[9]->prepareToPlay (48000.0, 512);
    EXPECT_EQ (instances[9]->getSlotIndex(), 4);
    EXPECT_EQ (instances[9]->getDisplayName(), "Receiver 5");
}

// Preparing again with another rate or block size does not re-claim, so the table's change counter
// stays the same.
TEST_F (ProcessorLifecycle, PrepareOnAHoldingInstanceChangesNothing)
{
    auto processor = make();
    const auto counter = view().table().changeCounter.load();

    processor->prepareToPlay (96000.0, 32);
    processor->prepareToPlay (44100.0, 4096);

    EXPECT_EQ (processor->getSlotIndex(), 0);
    EXPECT_EQ (processor->getDisplayName(), "Receiver 1");
    EXPECT_EQ (view().table().changeCounter.load(), counter);
}

TEST_F (ProcessorLifecycle, ReleaseKeepsTheNameAndReactivationTakesTheLowestFreeSlot)
{
    auto first = make();
    auto second = make();
    ASSERT_EQ (second->getSlotIndex(), 1);

    // Release frees the slot in the table (active 0) but leaves the display name as it was.
    second->releaseResources();
    EXPECT_EQ (second->getSlotIndex(), -1);
    EXPECT_EQ (second->getDisplayName(), "Receiver 2");
    EXPECT_EQ (view().slot (1).active.load(), 0);

    const auto counter = view().table().changeCounter.load();
    // With no slot held, a second release touches nothing in the table.
    second->releaseResources();
    EXPECT_EQ (view().table().changeCounter.load(), counter) << "a second release does nothing";

    first.reset();
    // Slot 1 was freed and slot 0 is now free as well, so the lowest free slot wins and the name
    // follows it: "Receiver 1".
    second->prepareToPlay (48000.0, 512);
    EXPECT_EQ (second->getSlotIndex(), 0);
    EXPECT_EQ (second->getDisplayName(), "Receiver 1");
}

TEST_F (ProcessorLifecycle, DestroyingAHolderGivesTheSlotBack)
{
    auto processor = make();
    auto slot = processor->getSlotIndex();
    const auto counter = view().table().changeCounter.load();

    // Destroying a holder frees its slot, drops activeCount to 0 and raises the change counter by
    // exactly one.
    processor.reset();

    EXPECT_EQ (view().slot (slot).active.load(), 0);
    EXPECT_EQ (view().table().activeCount.load(), 0u);
    EXPECT_EQ (view().table().changeCounter.load(), counter + 1);
}

// The slot is marked inactive behind the holder's back; release then sees it is no longer active
// and leaves both counters alone, so activeCount still counts the one claim.
TEST_F (ProcessorLifecycle, ReleaseOfASlotSomebodyElseClearedLeavesTheCountersAlone)
{
    auto processor = make();
    view().slot (0).active = 0;
    const auto counter = view().table().changeCounter.load();

    processor->releaseResources();

    EXPECT_EQ (processor->getSlotIndex(), -1);
    EXPECT_EQ (view().table().changeCounter.load(), counter);
    EXPECT_EQ (view().table().activeCount.load(), 1u);
}

TEST_F (ProcessorLifecycle, WithoutATableTheInstanceStaysDisconnected)
{
    // A plain file named .config stands where the table's folder would go, so no table can be
    // opened and no slot claimed.
    ASSERT_TRUE (home.getFolder().getChildFile (".config").replaceWithText ("in the way"));
    auto processor = make();

    processor->prepareToPlay (48000.0, 512);

    EXPECT_EQ (processor->getSlotIndex(), -1);
    EXPECT_EQ (processor->getDisplayName(), "Disconnected");
}

namespace
{
class ProcessorState : public ProcessorLifecycle
{
protected:
    // Built once per test as the only instance in a fresh home, so it holds slot 0 as "Receiver
    // 1".
    std::unique_ptr<KeyferryReceiverProcessor> processor = make();
};
} // namespace

TEST_F (ProcessorState, SavedStateIsTheNameAndOneZeroByte)
{
    std::vector<std::unique_ptr<KeyferryReceiverProcessor>> others;
    others.push_back (make());
    others.push_back (make());

    juce::MemoryBlock block;
    others.back()->getStateInformation (block);

    // The third instance is "Receiver 3", which is 10 characters. The literal's own terminating
    // zero makes up the 11th byte, matching the saved name plus one zero byte.
    EXPECT_EQ (block, juce::MemoryBlock ("Receiver 3", 11));
}

TEST_F (ProcessorState, SavingAppendsBehindWhatTheBlockHeld)
{
    juce::MemoryBlock block ("abcde", 5);
    // Saving appends rather than replaces: the 5 bytes already held, then "Receiver 1" (10 bytes)
    // and its zero byte, 16 in all.
    processor->getStateInformation (block);

    EXPECT_EQ (block, juce::MemoryBlock ("abcdeReceiver 1", 16));
}

struct RestoreCase
{
    const char* name;
    std::string bytes;
    juce::String expectedName;
};

void PrintTo (const RestoreCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class ProcessorRestore : public ProcessorState, public ::testing::WithParamInterface<RestoreCase>
{
};

TEST_P (ProcessorRestore, ReplacesOnlyTheDisplayName)
{
    const auto& param = GetParam();

    // Restore takes the bytes up to the first zero byte, or to the end if there is none. The slot
    // claim stays as it is, as the checks below show.
    processor->setStateInformation (param.bytes.data(), static_cast<int> (param.bytes.size()));

    EXPECT_EQ (processor->getDisplayName(), param.expectedName);
    EXPECT_EQ (processor->getSlotIndex(), 0);
    EXPECT_NE (view().slot (0).active.load(), 0);
}

INSTANTIATE_TEST_SUITE_P (
    States,
    ProcessorRestore,
    ::testing::Values (RestoreCase { "SavedName", std::string ("Receiver 7\0", 11), "Receiver 7" },
                       RestoreCase { "NoZeroByte", "Studio B", "Studio B" },
                       RestoreCase { "ZeroInTheMiddle", std::string ("Left\0Right", 10), "Left" },
                       RestoreCase { "Empty", "", "" },
                       RestoreCase { "LeadingZero", std::string ("\0Name", 5), "" },
                       RestoreCase { "Utf8", "Kl\xc3\xa4nge", juce::String (juce::CharPointer_UTF8 ("Kl\xc3\xa4nge")) }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST_F (ProcessorState, RestoredNameStaysUntilTheNextClaim)
{
    // Ten bytes with no zero byte are still read as the whole name. A prepare while the slot is
    // held keeps that name, but release followed by a new claim renames to the slot's number.
    processor->setStateInformation ("Receiver 7", 10);
    processor->prepareToPlay (48000.0, 512);
    EXPECT_EQ (processor->getDisplayName(), "Receiver 7");

    processor->releaseResources();
    processor->prepareToPlay (48000.0, 512);
    EXPECT_EQ (processor->getDisplayName(), "Receiver 1");
}

namespace
{
using juce::AudioChannelSet;

struct LayoutCase
{
    const char* name;
    std::vector<AudioChannelSet> inputs;
    std::vector<AudioChannelSet> outputs;
    bool supported;
};

void PrintTo (const LayoutCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class ProcessorLayouts : public ProcessorState, public ::testing::WithParamInterface<LayoutCase>
{
};
} // namespace

TEST_P (ProcessorLayouts, StereoOutWithStereoOrNoInput)
{
    juce::AudioProcessor::BusesLayout layout;
    // Each case's bus lists are copied into the layout as given, so an empty vector means no bus
    // at all.
    layout.inputBuses.addArray (GetParam().inputs.data(), (int) GetParam().inputs.size());
    layout.outputBuses.addArray (GetParam().outputs.data(), (int) GetParam().outputs.size());

    EXPECT_EQ (processor->isBusesLayoutSupported (layout), GetParam().supported);
}

// Only a stereo output passes, with a stereo, disabled or absent input. OtherStereoPair has two
// channels and still fails, so the check compares the exact channel set, not just the channel
// count.
INSTANTIATE_TEST_SUITE_P (
    Layouts,
    ProcessorLayouts,
    ::testing::Values (LayoutCase { "StereoToStereo", { AudioChannelSet::stereo() }, { AudioChannelSet::stereo() }, true },
                       LayoutCase { "NoInputBus", {}, { AudioChannelSet::stereo() }, true },
                       LayoutCase { "DisabledInput", { AudioChannelSet::disabled() }, { AudioChannelSet::stereo() }, true },
                       LayoutCase { "MonoOut", { AudioChannelSet::stereo() }, { AudioChannelSet::mono() }, false },
                       LayoutCase { "MonoIn", { AudioChannelSet::mono() }, { AudioChannelSet::stereo() }, false },
                       LayoutCase { "EmptyOut", { AudioChannelSet::stereo() }, { AudioChannelSet::disabled() }, false },
                       LayoutCase { "NoOutputBus", { AudioChannelSet::stereo() }, {}, false },
                       LayoutCase { "SurroundOut", { AudioChannelSet::stereo() }, { AudioChannelSet::create5point1() }, false },
                       LayoutCase { "OtherStereoPair", { AudioChannelSet::stereo() },
                                    { AudioChannelSet::channelSetWithChannels ({ juce::AudioChannelSet::left, juce::AudioChannelSet::centre }) }, false }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });
