// SendAuxiliaryCommand through libonvif's plumbing.
#include "libonvif_aux.h"

#include <libxml/tree.h>

// Exported by libonvif, though its header leaves them out.
extern "C" {
xmlDocPtr sendCommandToCamera(char *cmd, char *xaddrs);
void addUsernameDigestHeader(xmlNodePtr root, xmlNsPtr ns_env, char *user, char *password, time_t offset);
void addHttpHeader(xmlDocPtr doc, xmlNodePtr root, char *xaddrs, char *post_type, char cmd[], int cmd_length);
int checkForXmlErrorMsg(xmlDocPtr doc, char error_msg[1024]);
}

namespace pddll::host::onvif::testing {

int sendAuxiliaryCommand(OnvifData &data, const char *auxiliaryData) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "Envelope", nullptr);
    xmlDocSetRootElement(doc, root);
    xmlNsPtr envelopeNs = xmlNewNs(root, BAD_CAST "http://www.w3.org/2003/05/soap-envelope", BAD_CAST "SOAP-ENV");
    xmlNsPtr ptzNs = xmlNewNs(root, BAD_CAST "http://www.onvif.org/ver20/ptz/wsdl", BAD_CAST "tptz");
    xmlSetNs(root, envelopeNs);
    addUsernameDigestHeader(root, envelopeNs, data.username, data.password, data.time_offset);
    xmlNodePtr body = xmlNewTextChild(root, envelopeNs, BAD_CAST "Body", nullptr);
    xmlNodePtr command = xmlNewTextChild(body, ptzNs, BAD_CAST "SendAuxiliaryCommand", nullptr);
    xmlNewTextChild(command, ptzNs, BAD_CAST "ProfileToken", BAD_CAST data.profileToken);
    xmlNewTextChild(command, ptzNs, BAD_CAST "AuxiliaryData", BAD_CAST auxiliaryData);
    char request[4096] = {0};
    addHttpHeader(doc, root, data.xaddrs, data.ptz_service, request, sizeof request);  // frees doc
    xmlDocPtr reply = sendCommandToCamera(request, data.xaddrs);
    if (reply == nullptr) return -1;
    const int result = checkForXmlErrorMsg(reply, data.last_error);
    xmlFreeDoc(reply);
    return result;
}

}  // namespace pddll::host::onvif::testing
