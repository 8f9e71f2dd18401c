/*
 * Finds the plug-in classes a VST3 bundle declares and creates an instance of the first one; a
 * bundle with none is reported through 'error' and never reaches instance creation.
 */
#include "PluginLoader.h"

namespace keyferry::host
{

PluginLoader::PluginLoader() = default;

std::unique_ptr<juce::AudioPluginInstance> PluginLoader::load (const juce::File& bundle,
                                                               double sampleRate,
                                                               int blockSize,
                                                               juce::String& error)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return nullptr;
    }

    // Only the first declared class is created, even when the bundle declares several.
    return format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
}

} // namespace keyferry::host
