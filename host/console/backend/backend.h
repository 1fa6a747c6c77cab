// What the console's server needs from the rest of `ptzhost serve`: the
// driver's description, the devices, and a way to send them commands. The
// server only ever reaches the driver and the devices through this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pddll::host::console {

struct DeviceCommand {
    enum Kind { gotoPreset, storePreset, aux, move, event, reopen } kind = gotoPreset;  // reopen: the backend's own
    int32_t numbers[3] = {0, 0, 0};  // preset | aux index | pan tilt zoom
    std::string name, value;         // event: a parameter change or a control event (control id as the name)
};

class Backend {
public:
    virtual ~Backend() = default;
    // {"models":[...], "icon":"<base64 PNG>", "capabilities":{presets:{first,last}, aux:[{name,index}],
    //  parameters:[{name,default}], controls:[{id,label|null,type,x,y,choices:[{key,text}]}]}}
    virtual std::string driverJson() = 0;
    // [{"id":"1","uri":"tcp:127.0.0.1:4001"|"log","link":"connected"|"down"|"log","driver":"open"|"failed","fault":"..."|null}]
    virtual std::string devicesJson() = 0;
    virtual bool hasDevice(const std::string &id) = 0;
    // Queues the command for that device and returns at once; what happens is reported as events.
    virtual void submit(const std::string &device, const DeviceCommand &command) = 0;
    virtual void reopen(const std::string &device) = 0;  // after the driver crashed or hung
    // Every event as one JSON object text: {"type":"call"|"callback"|"received"|"fault"|"link"|"parameter", "device":"1", ...}
    // e.g. a call: {"type":"call","device":"1","call":"pddll_execute(handle, 102, 5)","result":0}; a callback:
    // {"type":"callback","device":"1","kind":"sendData","hex":"67 6F ...","text":"goto-  5.","delivered":true};
    // a correction: {"type":"parameter","device":"1","name":"address","value":"5"}. Called from any thread.
    virtual void subscribe(std::function<void(const std::string &eventJson)> listener) = 0;
};

}  // namespace pddll::host::console
