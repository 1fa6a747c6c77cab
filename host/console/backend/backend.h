// What the console's server needs from the rest of `ptzhost serve`: the
// driver's description, the devices, and a way to send them commands. The
// server only ever reaches the driver and the devices through this.
#pragma once

#include "console/backend/command_queue.h"
#include "session/operation.h"

#include <functional>
#include <string>

namespace pddll::host::console {

// What became of a submitted command: whether the device's queue took it.
struct Submitted {
    PushOutcome outcome = PushOutcome::queued;
    std::string replacedCall;  // replacedMove: the waiting move it replaced, as its call is written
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
    // Queues the command for that device and returns at once, saying whether
    // the queue took it (full or stopped: it never reaches the device). What
    // happens to it then is reported as events; a queued move that a newer
    // one replaces is reported as {"type":"replaced","call":...,"by":...}.
    virtual Submitted submit(const std::string &device, const Operation &operation) = 0;
    // Queues a release and a new opening of the device's instance (a driver
    // that failed is started afresh); like submit, says whether the queue took it.
    virtual Submitted reopen(const std::string &device) = 0;
    // Every event as one JSON object text: {"type":"call"|"callback"|"received"|"fault"|"link"|"parameter", "device":"1", ...}
    // e.g. a call: {"type":"call","device":"1","call":"pddll_execute(handle, 102, 5)","result":0}; a callback:
    // {"type":"callback","device":"1","kind":"sendData","hex":"67 6F ...","text":"goto-  5.","delivered":true};
    // a correction: {"type":"parameter","device":"1","name":"address","value":"5"}. Called from any thread.
    virtual void subscribe(std::function<void(const std::string &eventJson)> listener) = 0;
};

}  // namespace pddll::host::console
