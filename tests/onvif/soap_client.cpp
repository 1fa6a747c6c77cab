// Envelopes signed with OpenSSL directly (not the endpoint's own digest
// code), and raw HTTP exchanges over Asio and Beast.
#include "soap_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <ctime>
#include <stdexcept>

namespace pddll::host::onvif::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string base64(const std::string &bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    text.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                       reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()))));
    return text;
}

std::string sha1(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) throw std::runtime_error("EVP_Digest");
    return std::string(reinterpret_cast<const char *>(digest), length);
}

std::string utc(std::chrono::seconds offset) {
    const std::time_t at = std::time(nullptr) + offset.count();
    std::tm broken{};
    gmtime_r(&at, &broken);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken);
    return text;
}

}  // namespace

std::string envelope(const std::string &operation, const std::optional<Signature> &signature) {
    std::string header;
    if (signature) {
        std::string nonce = signature->nonce;
        if (nonce.empty()) {
            nonce.resize(16);
            if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), int(nonce.size())) != 1) throw std::runtime_error("RAND_bytes");
        }
        const std::string created = utc(signature->createdOffset);
        header = "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
                 "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
                 "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
                 "<wsse:UsernameToken><wsse:Username>" + signature->user + "</wsse:Username>"
                 "<wsse:Password Type=\"" + signature->passwordType + "\">" +
                 base64(sha1(nonce + created + signature->password)) + "</wsse:Password>"
                 "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
                 base64(nonce) + "</wsse:Nonce><wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\">" +
           header + "<s:Body>" + operation + "</s:Body></s:Envelope>";
}

HttpAnswer exchange(uint16_t port, const std::string &requestBytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A server that does not answer fails the test instead of hanging it.
    const timeval limit{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    beast::error_code error;
    asio::write(socket, asio::buffer(requestBytes), error);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    http::read(socket, buffer, parser, error);
    if (error) return {};
    return {unsigned(parser.get().result_int()), parser.get().body()};
}

HttpAnswer post(uint16_t port, const std::string &body, const std::string &path, const std::string &contentType) {
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    return exchange(port, request);
}

struct KeptConnection::Socket {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;
};

KeptConnection::KeptConnection(uint16_t port, const std::string &localAddress)
    : socket_(std::make_unique<Socket>()), port_(port) {
    tcp::socket &socket = socket_->socket;
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(localAddress), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const timeval limit{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

KeptConnection::~KeptConnection() = default;

HttpAnswer KeptConnection::post(const std::string &body, const std::string &path) {
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    beast::error_code error;
    asio::write(socket_->socket, asio::buffer(request), error);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    http::read(socket_->socket, socket_->buffer, parser, error);
    if (error) return {};
    return {unsigned(parser.get().result_int()), parser.get().body()};
}

std::string faultCodes(const std::string &envelopeText) {
    pugi::xml_document document;
    if (!document.load_string(envelopeText.c_str())) return "(not XML)";
    std::string codes;
    pugi::xml_node level = document.document_element().child("env:Body").child("env:Fault").child("env:Code");
    while (level) {
        codes += (codes.empty() ? "" : " ") + std::string(level.child_value("env:Value"));
        level = level.child("env:Subcode");
    }
    return codes;
}

}  // namespace pddll::host::onvif::testing
