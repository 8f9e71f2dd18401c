// What the built module declares to a VST3 host, read through the SDK's interfaces alone: no
// part of the framework is linked into this test.

#include "Vst3Instance.h"
#include "Vst3Module.h"

#include <pluginterfaces/base/iplugincompatibility.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <public.sdk/source/common/memorystream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace
{
using namespace Steinberg;

// Loads the built plug-in module through the bare VST3 interfaces and checks what it declares:
// factory and class info, buses, sample sizes, parameters and their MIDI mapping, units and
// programs, stored state, and the compatibility class. The fixture first points HOME at a fresh
// folder, then loads the module, then queries IPluginFactory2 and IPluginFactory3; each test calls
// createComponentAndController before it touches component or controller. TearDown drops the
// instance before releasing the factory interfaces. The last two tests render the declarations as
// a markdown table and require README.md to contain it verbatim, for the receiver and for the
// transmitter module.
std::string text (const Vst::TChar* utf16)
{
    std::string out;
    // Stops at the first zero code unit, so the buffer must be terminated; any code unit of 0x80
    // or above becomes '?', so a non-ASCII name can never equal an ASCII literal by accident.
    for (; *utf16 != 0; ++utf16)
        out.push_back (*utf16 < 0x80 ? static_cast<char> (*utf16) : '?');
    return out;
}

std::string idText (const TUID cid)
{
    // Zero-initialised, so the result stays terminated whatever toString writes.
    char8 buffer[64] {};
    FUID::fromTUID (cid).toString (buffer);
    return buffer;
}

bool tuidFrom (const char* idText, TUID cid)
{
    FUID fuid;
    // On text that does not parse, the function returns false before touching cid.
    if (! fuid.fromString (idText))
        return false;
    fuid.toTUID (cid);
    return true;
}

std::string streamBytes (MemoryStream& stream)
{
    // The size comes back from the stream as a wider signed integer and is cast to the string's
    // size type.
    return std::string (stream.getData(), static_cast<std::size_t> (stream.getSize()));
}

// HOME pointed at a fresh folder, so the plug-in's table file is a private one.
class PlainTemporaryHome
{
public:
    PlainTemporaryHome()
    {
        // mkdtemp rewrites the X's in place, so the pattern has to be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/keyferry-vst3-XXXXXX";
        folder = ::mkdtemp (pattern);
        // The old HOME is recorded only when one is set; the destructor restores whatever was
        // recorded.
        if (const auto* home = std::getenv ("HOME"))
            previous = home;
        ::setenv ("HOME", folder.c_str(), 1);
    }

    ~PlainTemporaryHome()
    {
        ::setenv ("HOME", previous.c_str(), 1);
        // Removes the folder together with everything the plug-in wrote under it.
        std::filesystem::remove_all (folder);
    }

    // Where the plug-in's table file is expected under the redirected home; tests read it only
    // after an instance has created it.
    std::string tableFile() const { return folder + "/.config/Keyferry/receivers.dat"; }

private:
    std::string folder, previous;
};

std::uint32_t changeCounterIn (const std::string& path)
{
    // A file that does not open leaves value at 0.
    std::ifstream file (path, std::ios::binary);
    std::uint32_t value = 0;
    // The first four bytes are read in the machine's byte order as the file's change counter.
    file.read (reinterpret_cast<char*> (&value), sizeof (value));
    return value;
}

// Receiver class identifiers as 32 hex digits, the text form FUID::fromString accepts and idText
// produces.
constexpr const char* componentId = "ABCDEF019182FAEB4876726B4B667972";
constexpr const char* controllerId = "ABCDEF011234ABCD4876726B4B667972";
constexpr const char* compatibilityId = "ABCDEF01C0DEF00D4876726B4B667972";

// One plug-in instance of a component class given by its identifier's text.
struct Instance : Vst3Instance
{
    // The text is turned into identifier bytes by the static helper before the base constructor
    // runs; without an argument it names the receiver's component class.
    explicit Instance (IPluginFactory* factory, const char* componentClass = componentId)
        : Vst3Instance (factory, classId (componentClass).data())
    {
    }

    static std::array<char, sizeof (TUID)> classId (const char* text)
    {
        std::array<char, sizeof (TUID)> cid {};
        tuidFrom (text, cid.data());
        return cid;
    }
};

class Vst3Declarations : public ::testing::Test
{
protected:
    // An ASSERT failing here stops the test before its body, and module.error explains why the
    // module did not load.
    void SetUp() override
    {
        ASSERT_NE (module.factory, nullptr) << module.error;
        factory2 = queryOrNull<IPluginFactory2> (module.factory);
        factory3 = queryOrNull<IPluginFactory3> (module.factory);
        ASSERT_NE (factory2, nullptr);
        ASSERT_NE (factory3, nullptr);
    }

    void TearDown() override
    {
        // The instance goes first, so the plug-in objects are gone before the factory references
        // are dropped.
        instance.reset();
        if (factory3 != nullptr)
            factory3->release();
        if (factory2 != nullptr)
            factory2->release();
    }

    // Also checks that the component names the expected controller class, so later parameter tests
    // talk to the right controller.
    void createComponentAndController()
    {
        instance = std::make_unique<Instance> (module.factory);
        ASSERT_TRUE (instance->isValid());
        EXPECT_EQ (idText (instance->controllerCid), controllerId);
        component = instance->component;
        controller = instance->controller;
    }

    // Declared before module: members are built in declaration order, so HOME is already
    // redirected when the module loads.
    PlainTemporaryHome home;
    Vst3Module module { KEYFERRY_PLUGIN_BUNDLE };
    IPluginFactory2* factory2 = nullptr;
    IPluginFactory3* factory3 = nullptr;
    std::unique_ptr<Instance> instance;
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
};
} // namespace

TEST_F (Vst3Declarations, FactoryNamesTheVendorAndTheThreeClassesInOrder)
{
    PFactoryInfo info {};
    ASSERT_EQ (module.factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Halvork");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, 16);

    ASSERT_EQ (module.factory->countClasses(), 3);

    const struct
    {
        const char* category;
        const char* subCategories;
        const char* id;
    } expected[] = { { "Audio Module Class", "Fx", componentId },
                     { "Component Controller Class", "Fx", controllerId },
                     { "Plugin Compatibility Class", "", compatibilityId } };

    // Each class is read through both factory versions, so the narrow and the UTF-16 forms of its
    // info must agree; all three classes share name, vendor and versions.
    for (int32 i = 0; i < 3; ++i)
    {
        PClassInfo2 info2 {};
        PClassInfoW infoW {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info2), kResultOk);
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &infoW), kResultOk);

        SCOPED_TRACE (expected[i].category);
        EXPECT_STREQ (info2.category, expected[i].category);
        EXPECT_STREQ (info2.subCategories, expected[i].subCategories);
        EXPECT_EQ (idText (info2.cid), expected[i].id);
        EXPECT_EQ (info2.cardinality, PClassInfo::kManyInstances);
        EXPECT_STREQ (info2.name, "Keyferry Receiver");
        EXPECT_EQ (info2.classFlags, 0u);
        EXPECT_STREQ (info2.vendor, "Halvork");
        EXPECT_STREQ (info2.version, "1.0.0");
        EXPECT_STREQ (info2.sdkVersion, "VST 3.7.12");

        EXPECT_EQ (text (infoW.name), "Keyferry Receiver");
        EXPECT_EQ (text (infoW.vendor), "Halvork");
        EXPECT_EQ (text (infoW.version), "1.0.0");
        EXPECT_EQ (text (infoW.sdkVersion), "VST 3.7.12");
        EXPECT_STREQ (infoW.subCategories, expected[i].subCategories);
        EXPECT_EQ (idText (infoW.cid), expected[i].id);
    }
}

TEST_F (Vst3Declarations, ComponentDeclaresStereoAudioAndSixteenChannelMidiBuses)
{
    createComponentAndController();

    const struct
    {
        Vst::MediaType type;
        Vst::BusDirection direction;
        const char* name;
        int32 channels;
    } buses[] = { { Vst::kAudio, Vst::kInput, "Input", 2 },
                  { Vst::kAudio, Vst::kOutput, "Output", 2 },
                  { Vst::kEvent, Vst::kInput, "MIDI Input", 16 },
                  { Vst::kEvent, Vst::kOutput, "MIDI Output", 16 } };

    for (const auto& bus : buses)
    {
        SCOPED_TRACE (bus.name);
        // Exactly one bus for each media type and direction.
        ASSERT_EQ (component->getBusCount (bus.type, bus.direction), 1);
        Vst::BusInfo info {};
        ASSERT_EQ (component->getBusInfo (bus.type, bus.direction, 0, info), kResultOk);
        EXPECT_EQ (text (info.name), bus.name);
        EXPECT_EQ (info.channelCount, bus.channels);
        EXPECT_EQ (info.busType, Vst::kMain);
        EXPECT_EQ (info.flags, static_cast<uint32> (Vst::BusInfo::kDefaultActive));
    }

    auto* processor = queryOrNull<Vst::IAudioProcessor> (component);
    ASSERT_NE (processor, nullptr);
    EXPECT_EQ (processor->canProcessSampleSize (Vst::kSample32), kResultTrue);
    // Any result other than kResultTrue passes, so refusing 64-bit samples in any form is
    // accepted.
    EXPECT_NE (processor->canProcessSampleSize (Vst::kSample64), kResultTrue);
    EXPECT_EQ (processor->getLatencySamples(), 0u);
    EXPECT_EQ (processor->getTailSamples(), Vst::kNoTail);
    processor->release();
}

TEST_F (Vst3Declarations, ControllerHasBypassThenTheMidiControllerParameters)
{
    createComponentAndController();

    // 2081 is the bypass parameter plus 16 channels times 130 controllers: 1 + 16 × 130.
    ASSERT_EQ (controller->getParameterCount(), 2081);

    Vst::ParameterInfo bypass {};
    ASSERT_EQ (controller->getParameterInfo (0, bypass), kResultOk);
    EXPECT_EQ (text (bypass.title), "Bypass");
    EXPECT_EQ (bypass.id, 0x62797073u);
    EXPECT_EQ (bypass.flags, Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsBypass);
    EXPECT_EQ (bypass.stepCount, 1);
    EXPECT_EQ (bypass.defaultNormalizedValue, 0.0);

    auto* mapping = queryOrNull<Vst::IMidiMapping> (controller);
    ASSERT_NE (mapping, nullptr);

    for (int32 k = 0; k < 16; ++k)
    {
        for (int32 n = 0; n < 130; ++n)
        {
            // Position and identifier step together; for channel 1, controller 5 the position is 1
            // + 130 + 5 = 136 and the identifier is 0x6D636D00 + 135.
            const auto position = 1 + k * 130 + n;
            Vst::ParameterInfo info {};
            ASSERT_EQ (controller->getParameterInfo (position, info), kResultOk);
            const auto expectedId = static_cast<Vst::ParamID> (0x6D636D00 + k * 130 + n);
            ASSERT_EQ (info.id, expectedId) << position;
            ASSERT_EQ (text (info.title), "MIDI CC " + std::to_string (k) + "|" + std::to_string (n));
            ASSERT_EQ (info.flags, 0) << position;
            ASSERT_EQ (info.stepCount, 0) << position;

            Vst::ParamID mapped = 0;
            // Bus 0, MIDI channel k, controller n; n reaches 128 and 129, which the SDK defines as
            // aftertouch and pitch bend, so those map to parameters too.
            ASSERT_EQ (mapping->getMidiControllerAssignment (0, static_cast<int16> (k), static_cast<Vst::CtrlNumber> (n), mapped), kResultOk);
            ASSERT_EQ (mapped, expectedId);
        }
    }
    mapping->release();
}

TEST_F (Vst3Declarations, OneRootUnitWithOneUnnamedFactoryPreset)
{
    createComponentAndController();
    auto* units = queryOrNull<Vst::IUnitInfo> (controller);
    ASSERT_NE (units, nullptr);

    ASSERT_EQ (units->getUnitCount(), 1);
    Vst::UnitInfo unit {};
    ASSERT_EQ (units->getUnitInfo (0, unit), kResultOk);
    EXPECT_EQ (unit.id, Vst::kRootUnitId);
    EXPECT_EQ (text (unit.name), "Root Unit");

    ASSERT_EQ (units->getProgramListCount(), 1);
    Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), kResultOk);
    EXPECT_EQ (list.id, 0x70727374);
    EXPECT_EQ (text (list.name), "Factory Presets");
    EXPECT_EQ (list.programCount, 1);

    Vst::String128 name {};
    ASSERT_EQ (units->getProgramName (list.id, 0, name), kResultOk);
    EXPECT_EQ (text (name), "");
    units->release();
}

TEST_F (Vst3Declarations, StoredStateIsTheNameAZeroByteAndTheFrameworksTrailer)
{
    createComponentAndController();

    MemoryStream stream;
    ASSERT_EQ (component->getState (&stream), kResultOk);
    const auto state = streamBytes (stream);

    // At least the 11 bytes of name and zero, plus the 15-byte trailer.
    ASSERT_GE (state.size(), 11u + 15u);
    // The explicit length keeps the zero byte inside the compared string.
    EXPECT_EQ (state.substr (0, 11), std::string ("Receiver 1\0", 11));
    EXPECT_EQ (state.substr (state.size() - 15), "JUCEPrivateData");

    // A foreign state without the trailer is read whole as a name, and saved back as one.
    MemoryStream foreign;
    int32 written = 0;
    // write takes a non-const pointer; eight bytes go in, with no terminating zero.
    foreign.write (const_cast<char*> ("Studio B"), 8, &written);
    // Rewound so setState reads from the first byte.
    foreign.seek (0, IBStream::kIBSeekSet, nullptr);
    ASSERT_EQ (component->setState (&foreign), kResultOk);

    MemoryStream again;
    ASSERT_EQ (component->getState (&again), kResultOk);
    // The foreign name comes back followed by the zero byte the stored format adds.
    EXPECT_EQ (streamBytes (again).substr (0, 9), std::string ("Studio B\0", 9));
}

TEST_F (Vst3Declarations, RestoringTheStoredStateGivesTheSameNameAndBypass)
{
    createComponentAndController();
    constexpr Vst::ParamID bypassId = 0x62797073;
    ASSERT_EQ (controller->setParamNormalized (bypassId, 1.0), kResultOk);

    MemoryStream stored;
    ASSERT_EQ (component->getState (&stored), kResultOk);

    // Built while the fixture's instance exists, so it gets the next slot and its own default
    // name.
    Instance other (module.factory); // holds slot 1: "Receiver 2" until restored
    ASSERT_TRUE (other.isValid());
    // Each reader consumes the stream, so it is rewound before the component and again before the
    // controller.
    stored.seek (0, IBStream::kIBSeekSet, nullptr);
    ASSERT_EQ (other.component->setState (&stored), kResultOk);
    stored.seek (0, IBStream::kIBSeekSet, nullptr);
    ASSERT_EQ (other.controller->setComponentState (&stored), kResultOk);

    MemoryStream restored;
    ASSERT_EQ (other.component->getState (&restored), kResultOk);
    // Byte for byte, trailer included.
    EXPECT_EQ (streamBytes (restored), streamBytes (stored));
    EXPECT_EQ (streamBytes (restored).substr (0, 11), std::string ("Receiver 1\0", 11));
    EXPECT_EQ (other.controller->getParamNormalized (bypassId), 1.0);
}

TEST_F (Vst3Declarations, CompatibilityQueryIsAnEmptyArrayAndCostsTwoCounterSteps)
{
    // Creating an instance makes the table file exist before its counter is read.
    createComponentAndController(); // makes sure the table file exists
    const auto before = changeCounterIn (home.tableFile());

    TUID cid;
    ASSERT_TRUE (tuidFrom (compatibilityId, cid));
    IPluginCompatibility* compatibility = nullptr;
    ASSERT_EQ (module.factory->createInstance (cid, IPluginCompatibility::iid, reinterpret_cast<void**> (&compatibility)), kResultOk);

    MemoryStream json;
    ASSERT_EQ (compatibility->getCompatibilityJSON (&json), kResultOk);
    compatibility->release();

    auto answer = streamBytes (json);
    // Whitespace is stripped, so only the JSON tokens are compared.
    answer.erase (std::remove_if (answer.begin(), answer.end(), [] (char c) { return std::isspace ((unsigned char) c) != 0; }), answer.end());
    EXPECT_EQ (answer, "[]");
    // Creating and querying the compatibility class raises the table file's counter by exactly
    // two.
    EXPECT_EQ (changeCounterIn (home.tableFile()), before + 2);
}

namespace
{
std::string hex (std::uint32_t value)
{
    char buffer[16];
    // Eight uppercase hex digits after 0x: ten characters and a terminator fit in 16.
    std::snprintf (buffer, sizeof (buffer), "0x%08X", value);
    return buffer;
}

std::string orNone (const std::string& value)
{
    // Stands in for empty fields so a table cell is never blank.
    return value.empty() ? "(empty)" : value;
}

// The README's table of what hosts see, rendered from what a module declares, so that the
// document cannot drift from the module.
std::string declarationTable (IPluginFactory* moduleFactory, IPluginFactory2* factory2, Vst::IComponent* component,
                              Vst::IEditController* controller)
{
    // Markdown header row and separator row.
    std::string table = "| What | Declared |\n|---|---|\n";
    const auto row = [&] (const std::string& what, std::string declared)
    {
        // Each bar gets a backslash in front of it; at += 2 steps past the backslash and the bar,
        // so a bar is never escaped twice, e.g. "MIDI CC 0|0" becomes "MIDI CC 0\|0".
        for (std::size_t at = 0; (at = declared.find ('|', at)) != std::string::npos; at += 2)
            declared.insert (at, "\\"); // a literal bar inside a table cell
        table += "| " + what + " | " + declared + " |\n";
    };

    PFactoryInfo factory {};
    moduleFactory->getFactoryInfo (&factory);
    row ("Factory vendor, URL, e-mail, flags",
         std::string (factory.vendor) + ", " + orNone (factory.url) + ", " + orNone (factory.email) + ", " + std::to_string (factory.flags));

    // Only class 0 fills the shared row, since every class declares the same name, vendor and
    // versions.
    for (int32 i = 0; i < moduleFactory->countClasses(); ++i)
    {
        PClassInfo2 info {};
        factory2->getClassInfo2 (i, &info);
        row ("Class " + std::to_string (i), std::string (info.category) + ", sub-categories " + orNone (info.subCategories) + ", `"
                                                 + idText (info.cid) + "`");
        if (i == 0)
            row ("Every class", std::string (info.name) + ", " + info.vendor + ", version " + info.version + ", " + info.sdkVersion
                                    + ", cardinality " + hex (static_cast<std::uint32_t> (info.cardinality)) + ", flags "
                                    + std::to_string (info.classFlags));
    }

    for (const auto type : { Vst::kAudio, Vst::kEvent })
    {
        std::string buses;
        for (const auto direction : { Vst::kInput, Vst::kOutput })
        {
            Vst::BusInfo info {};
            component->getBusInfo (type, direction, 0, info);
            // Bus 0 of input then output, joined with commas.
            buses += (buses.empty() ? "" : ", ") + text (info.name) + " (" + std::to_string (info.channelCount) + " channels)";
        }
        row (type == Vst::kAudio ? "Audio buses" : "Event buses", buses);
    }

    Vst::ParameterInfo first {}, second {}, last {};
    const auto count = controller->getParameterCount();
    controller->getParameterInfo (0, first);
    controller->getParameterInfo (1, second);
    // The last parameter; with 2081 it is at position 2080, channel 15, controller 129.
    controller->getParameterInfo (count - 1, last);
    row ("Parameters", std::to_string (count) + ": " + text (first.title) + " (" + hex (first.id) + "), then " + text (second.title) + " ("
                           + hex (second.id) + ") to " + text (last.title) + " (" + hex (last.id) + ")");

    auto* units = queryOrNull<Vst::IUnitInfo> (controller);
    Vst::UnitInfo unit {};
    Vst::ProgramListInfo list {};
    // Only unit 0 and program list 0 are described, matching the single unit and list the module
    // declares.
    units->getUnitInfo (0, unit);
    units->getProgramListInfo (0, list);
    units->release();
    row ("Units and programs", text (unit.name) + "; program list " + text (list.name) + " with " + std::to_string (list.programCount)
                                   + " program");

    return table;
}

bool readmeHolds (const std::string& table)
{
    // The README path comes from the build; a file that does not open reads as an empty document,
    // so the table is not found.
    std::ifstream readme (KEYFERRY_README);
    const std::string document ((std::istreambuf_iterator<char> (readme)), std::istreambuf_iterator<char>());
    // The whole rendered table must appear as one contiguous run of text, rows in this order.
    return document.find (table) != std::string::npos;
}
} // namespace

TEST_F (Vst3Declarations, ReadmeTableIsWhatTheModuleDeclares)
{
    createComponentAndController();
    const auto table = declarationTable (module.factory, factory2, component, controller);
    // On failure the expected table is printed so it can be pasted into the README as is.
    EXPECT_TRUE (readmeHolds (table)) << "README.md must hold this table as it is:\n" << table;
}

// The transmitter's module: classes of its own, not the receiver's, under its own name and the
// version of the VERSION file, and the README's table of it as it declares it.
TEST (TransmitterVst3Declarations, ClassesAreItsOwnAndTheReadmeTableIsWhatItDeclares)
{
    // Created before the module, so the transmitter also writes into a private home.
    PlainTemporaryHome home;
    Vst3Module module { KEYFERRY_TRANSMITTER_BUNDLE };
    ASSERT_NE (module.factory, nullptr) << module.error;
    auto* factory2 = queryOrNull<IPluginFactory2> (module.factory);
    ASSERT_NE (factory2, nullptr);

    ASSERT_EQ (module.factory->countClasses(), 3);
    PClassInfo2 info {};
    ASSERT_EQ (factory2->getClassInfo2 (0, &info), kResultOk);
    EXPECT_STREQ (info.name, "Keyferry Transmitter");
    EXPECT_STREQ (info.vendor, "Halvork");
    // The version must match the build's VERSION define, not a literal.
    EXPECT_STREQ (info.version, KEYFERRY_VERSION);
    for (int32 i = 0; i < 3; ++i)
    {
        PClassInfo2 each {};
        factory2->getClassInfo2 (i, &each);
        // None of the transmitter's three classes may reuse a receiver identifier.
        for (const auto* receivers : { componentId, controllerId, compatibilityId })
            EXPECT_NE (idText (each.cid), receivers);
    }

    {
        const auto componentClass = idText (info.cid);
        // Class 0's identifier is turned back into text to build an instance of the transmitter's
        // component.
        Instance instance (module.factory, componentClass.c_str());
        ASSERT_TRUE (instance.isValid());
        const auto table = declarationTable (module.factory, factory2, instance.component, instance.controller);
        EXPECT_TRUE (readmeHolds (table)) << "README.md must hold this table as it is:\n" << table;
    }
    // Released only after the inner block has destroyed the instance.
    factory2->release();
}
