/*
 * Builds one plug-in instance from a factory and a component class ID. The constructor creates and
 * initialises the component, asks it for its controller class, creates and initialises that, then
 * connects the two through IConnectionPoint in both directions. Each step runs only if the one
 * before returned kResultOk, so a failure leaves the later pointers null. The destructor undoes
 * whatever was done: it disconnects, releases the connection pointers, then terminates and
 * releases the controller before the component.
 */
#pragma once

// One plug-in instance as a VST3 host makes it, through the SDK's interfaces alone: the component
// of a class, initialised, and its controller, connected to it. Shared by the Linux declaration
// tests and the Windows host that plays the module under Wine.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

// Returns the interface carrying the reference that queryInterface adds, so the caller must
// release a non-null result; a null object or a refused query gives null.
template <typename Interface>
Interface* queryOrNull (Steinberg::FUnknown* object)
{
    Interface* result = nullptr;
    if (object != nullptr && object->queryInterface (Interface::iid, reinterpret_cast<void**> (&result)) == Steinberg::kResultOk)
        return result;
    return nullptr;
}

struct Vst3Instance
{
    Vst3Instance (Steinberg::IPluginFactory* factory, const Steinberg::TUID componentCid)
    {
        using namespace Steinberg;
        // Both initialize calls get a null host context. If the component's initialize fails,
        // component is already set, so the destructor still terminates and releases it.
        if (factory->createInstance (componentCid, Vst::IComponent::iid, reinterpret_cast<void**> (&component)) != kResultOk
            || component->initialize (nullptr) != kResultOk)
            return;

        if (component->getControllerClassId (controllerCid) != kResultOk
            || factory->createInstance (controllerCid, Vst::IEditController::iid, reinterpret_cast<void**> (&controller)) != kResultOk
            || controller->initialize (nullptr) != kResultOk)
            return;

        componentConnection = queryOrNull<Vst::IConnectionPoint> (component);
        controllerConnection = queryOrNull<Vst::IConnectionPoint> (controller);
        // Connecting happens only when both sides expose IConnectionPoint, and each side is told
        // of the other.
        if (componentConnection != nullptr && controllerConnection != nullptr)
        {
            componentConnection->connect (controllerConnection);
            controllerConnection->connect (componentConnection);
        }
    }

    ~Vst3Instance()
    {
        // This disconnects under the same condition the constructor used to connect. The two query
        // references are released afterwards in every case.
        if (componentConnection != nullptr && controllerConnection != nullptr)
        {
            componentConnection->disconnect (controllerConnection);
            controllerConnection->disconnect (componentConnection);
        }
        for (auto* connection : { componentConnection, controllerConnection })
            if (connection != nullptr)
                connection->release();
        // The controller is terminated and released before the component, reversing the order of
        // creation.
        if (controller != nullptr)
        {
            controller->terminate();
            controller->release();
        }
        if (component != nullptr)
        {
            component->terminate();
            component->release();
        }
    }

    bool isValid() const { return component != nullptr && controller != nullptr && componentConnection != nullptr; }

    // Copies are deleted because the destructor releases every pointer it holds, and a copy would
    // release them a second time.
    Vst3Instance (const Vst3Instance&) = delete;
    Vst3Instance& operator= (const Vst3Instance&) = delete;

    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentConnection = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerConnection = nullptr;
    // Filled in by getControllerClassId during construction.
    Steinberg::TUID controllerCid {};
};
