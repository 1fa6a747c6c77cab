// SendAuxiliaryCommand and AbsoluteMove through libonvif's plumbing.
#include "libonvif_aux.h"

#include <libxml/tree.h>

#include <cstdio>

// Exported by libonvif, though its header leaves them out.
extern "C" {
xmlDocPtr sendCommandToCamera(char *cmd, char *xaddrs);
void addUsernameDigestHeader(xmlNodePtr root, xmlNsPtr ns_env, char *user, char *password, time_t offset);
void addHttpHeader(xmlDocPtr doc, xmlNodePtr root, char *xaddrs, char *post_type, char cmd[], int cmd_length);
int checkForXmlErrorMsg(xmlDocPtr doc, char error_msg[1024]);
}

#if defined(__SANITIZE_ADDRESS__)
// libonvif, a peer this project did not write, leaves its documents to the
// process's end: not ours to report in a sanitizer's build.
extern "C" const char *__lsan_default_suppressions() { return "leak:libxml2.so\nleak:libonvif.so\n"; }
#endif

namespace pddll::host::onvif::testing {

namespace {

// Signs and sends a PTZ request whose body `fill` writes into its operation's element.
template <typename Fill>
int sendPtzRequest(OnvifData &data, const char *operation, Fill fill) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "Envelope", nullptr);
    xmlDocSetRootElement(doc, root);
    xmlNsPtr envelopeNs = xmlNewNs(root, BAD_CAST "http://www.w3.org/2003/05/soap-envelope", BAD_CAST "SOAP-ENV");
    xmlNsPtr ptzNs = xmlNewNs(root, BAD_CAST "http://www.onvif.org/ver20/ptz/wsdl", BAD_CAST "tptz");
    xmlNsPtr schemaNs = xmlNewNs(root, BAD_CAST "http://www.onvif.org/ver10/schema", BAD_CAST "tt");
    xmlSetNs(root, envelopeNs);
    addUsernameDigestHeader(root, envelopeNs, data.username, data.password, data.time_offset);
    xmlNodePtr body = xmlNewTextChild(root, envelopeNs, BAD_CAST "Body", nullptr);
    xmlNodePtr command = xmlNewTextChild(body, ptzNs, BAD_CAST operation, nullptr);
    xmlNewTextChild(command, ptzNs, BAD_CAST "ProfileToken", BAD_CAST data.profileToken);
    fill(command, ptzNs, schemaNs);
    char request[4096] = {0};
    addHttpHeader(doc, root, data.xaddrs, data.ptz_service, request, sizeof request);  // frees doc
    xmlDocPtr reply = sendCommandToCamera(request, data.xaddrs);
    if (reply == nullptr) return -1;
    const int result = checkForXmlErrorMsg(reply, data.last_error);
    xmlFreeDoc(reply);
    return result;
}

}  // namespace

int sendAuxiliaryCommand(OnvifData &data, const char *auxiliaryData) {
    return sendPtzRequest(data, "SendAuxiliaryCommand", [&](xmlNodePtr command, xmlNsPtr ptzNs, xmlNsPtr) {
        xmlNewTextChild(command, ptzNs, BAD_CAST "AuxiliaryData", BAD_CAST auxiliaryData);
    });
}

int absoluteMove(OnvifData &data, float pan, float tilt, float zoom) {
    return sendPtzRequest(data, "AbsoluteMove", [&](xmlNodePtr command, xmlNsPtr ptzNs, xmlNsPtr schemaNs) {
        char number[32];
        xmlNodePtr position = xmlNewTextChild(command, ptzNs, BAD_CAST "Position", nullptr);
        xmlNodePtr panTilt = xmlNewTextChild(position, schemaNs, BAD_CAST "PanTilt", nullptr);
        std::snprintf(number, sizeof number, "%.4f", pan);
        xmlNewProp(panTilt, BAD_CAST "x", BAD_CAST number);
        std::snprintf(number, sizeof number, "%.4f", tilt);
        xmlNewProp(panTilt, BAD_CAST "y", BAD_CAST number);
        xmlNodePtr zoomed = xmlNewTextChild(position, schemaNs, BAD_CAST "Zoom", nullptr);
        std::snprintf(number, sizeof number, "%.4f", zoom);
        xmlNewProp(zoomed, BAD_CAST "x", BAD_CAST number);
    });
}

}  // namespace pddll::host::onvif::testing
