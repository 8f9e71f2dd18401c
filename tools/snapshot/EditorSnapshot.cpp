// keyferry-editor-snapshot: paints the plug-in's window in the three states that matter into
// PNG files, for people to look at.
//   keyferry-editor-snapshot OUTPUT_FOLDER
// It runs its receivers against a table file in a temporary HOME of its own.

#include <editor/KeyferryReceiverEditor.h>
#include <processor/KeyferryReceiverProcessor.h>
#include <sender/RingWriter.h>

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <cstdlib>
#include <iostream>

using namespace keyferry;

namespace
{
bool writePng (juce::Component& editor, const juce::File& file)
{
    // A cleared ARGB image of the editor's size, backed by software, so painting needs no screen.
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true, juce::SoftwareImageType());
    {
        // The Graphics object is scoped so that drawing is finished before the image is encoded.
        juce::Graphics g (image);
        editor.paintEntireComponent (g, false);
    }

    // JUCE's FileOutputStream appends to an existing file, so the old one is deleted first.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
}

// Makes the processor take one message from its ring, as a peer's send would.
void takeOneMessage (KeyferryReceiverProcessor& processor)
{
    // This resolves inside the temporary HOME that main sets, so the table belongs to this run
    // alone.
    const juce::File table (juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                                .getChildFile (keyferry::TableFileRelativePath));
    juce::MemoryMappedFile mapping (table, juce::MemoryMappedFile::readWrite, false);
    // Views the mapped bytes as the shared table and takes the slot this processor holds.
    auto& slot = static_cast<keyferry::SharedReceiverTable*> (mapping.getData())->slots[processor.getSlotIndex()];

    const std::uint8_t noteOn[] = { 0x90, 60, 100 };
    // A note-on, channel 1, note 60, velocity 100, at sample offset 0.
    keyferry::RingWriter (slot).append ({ 0, noteOn, sizeof (noteOn) });

    juce::AudioBuffer<float> audio (2, 64);
    juce::MidiBuffer midi;
    // One 64-sample block makes the processor read the message from its ring.
    processor.processBlock (audio, midi);
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: keyferry-editor-snapshot OUTPUT_FOLDER\n";
        return 2;
    }

    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    // A temporary HOME keeps the table file the processors create away from the user's own; it is
    // set before JUCE starts.
    const auto home = juce::File::createTempFile ("keyferry-snapshot-home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    // Because of &&, once one step fails, the later PNGs are not written.
    bool ok = output.createDirectory().wasOk();
    {
        // The JUCE GUI initialiser outlives every processor and editor in this block, which are
        // destroyed before it.
        const juce::ScopedJuceInitialiser_GUI juce;

        KeyferryReceiverProcessor flashing;
        flashing.prepareToPlay (48000.0, 64);
        takeOneMessage (flashing);
        KeyferryReceiverEditor flashingEditor (flashing);
        // Called directly, so the editor takes on the processor's state without a message loop
        // running.
        flashingEditor.timerCallback();
        ok = ok && writePng (flashingEditor, output.getChildFile ("editor-connected.png"));

        KeyferryReceiverProcessor idle;
        KeyferryReceiverEditor idleEditor (idle);
        idleEditor.timerCallback();
        ok = ok && writePng (idleEditor, output.getChildFile ("editor-connected-idle.png"));

        KeyferryReceiverProcessor disconnected;
        // Released, so this processor gives the state the file name calls disconnected.
        disconnected.releaseResources();
        const juce::String longName ("Drum machine in the rehearsal room upstairs");
        disconnected.setStateInformation (longName.toRawUTF8(), (int) longName.getNumBytesAsUTF8());
        KeyferryReceiverEditor disconnectedEditor (disconnected);
        ok = ok && writePng (disconnectedEditor, output.getChildFile ("editor-disconnected.png"));
    }

    // Removed after the JUCE scope has ended and every processor is gone.
    home.deleteRecursively();

    if (! ok)
    {
        std::cerr << "keyferry-editor-snapshot: could not write into " << output.getFullPathName() << "\n";
        return 1;
    }

    std::cout << "wrote editor-connected.png, editor-connected-idle.png, editor-disconnected.png into "
              << output.getFullPathName() << "\n";
    return 0;
}
