// MCP protocol records (version 2025-06-18, plus icons, titles and website
// URLs, which later versions add and current peers send) and their JSON
// forms.
//
//   mcp::Tool t;
//   t.name = "echo";
//   t.input_schema = json::Object{{"type", "object"}};
//   json::Value wire = mcp::Encode(t);          // {"name":"echo","inputSchema":{"type":"object"}}
//   mcp::Tool back;
//   base::Status st = mcp::Decode(wire, &back);
//
// Members a record does not know are kept in its `extra` object and written
// back after the known ones, so a proxy passes records through unchanged.
// Schemas, annotations of resources, structured content and content items
// are JSON values as they came: numbers keep their text.
//
// Decode errors name the record and member: "tool: name: expected a string".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/value.h"

namespace orvik::mcp {

// kLatestProtocolVersion is the version this library speaks by preference;
// kSupportedProtocolVersions lists every version it accepts, newest first.
inline constexpr std::string_view kLatestProtocolVersion = "2025-06-18";
extern const std::vector<std::string> kSupportedProtocolVersions;
bool IsSupportedProtocolVersion(std::string_view v);

// Icon is an image a client may show for a server, tool, resource or
// prompt; src is usually a data: URI.
struct Icon {
  std::string src;
  std::string mime_type;
  std::vector<std::string> sizes;
  std::string theme;  // "light", "dark" or empty
};

// Implementation names a client or server in initialize ("clientInfo",
// "serverInfo").
struct Implementation {
  std::string name;
  std::string title;
  std::string version;
  std::string website_url;
  std::vector<Icon> icons;
  json::Object extra;
};

// ToolAnnotations are a tool's behaviour hints; an unset hint is left out.
struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  json::Object extra;
};

// Tool is one entry of tools/list.
struct Tool {
  std::string name;
  std::string title;
  std::string description;
  json::Value input_schema;                  // null when absent
  std::optional<json::Value> output_schema;
  std::optional<ToolAnnotations> annotations;
  std::vector<Icon> icons;
  json::Object meta;                         // "_meta"
  json::Object extra;
};

// Resource is one entry of resources/list.
struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
  std::optional<int64_t> size;
  std::optional<json::Value> annotations;
  std::vector<Icon> icons;
  json::Object meta;
  json::Object extra;
};

// ResourceTemplate is one entry of resources/templates/list.
struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
  std::optional<json::Value> annotations;
  std::vector<Icon> icons;
  json::Object meta;
  json::Object extra;
};

// PromptArgument is one argument a prompt takes.
struct PromptArgument {
  std::string name;
  std::string title;
  std::string description;
  bool required = false;
};

// Prompt is one entry of prompts/list.
struct Prompt {
  std::string name;
  std::string title;
  std::string description;
  std::vector<PromptArgument> arguments;
  std::vector<Icon> icons;
  json::Object meta;
  json::Object extra;
};

// Content is one content item of a tool result or prompt message (text,
// image, audio, resource_link or resource), kept as its JSON object.
struct Content {
  json::Value value;

  // Text makes {"type":"text","text":text}.
  static Content Text(std::string text);
  std::string type() const { return value.GetString("type"); }
  std::string text() const { return value.GetString("text"); }
};

// ResourceContents is one entry of a resources/read result ({"uri",
// "mimeType", and "text" or "blob"}), kept as its JSON object.
struct ResourceContents {
  json::Value value;

  static ResourceContents Text(std::string uri, std::string mime_type, std::string text);
  std::string uri() const { return value.GetString("uri"); }
  std::string mime_type() const { return value.GetString("mimeType"); }
  std::string text() const { return value.GetString("text"); }
};

// PromptMessage is one message of a prompts/get result.
struct PromptMessage {
  std::string role;  // "user" or "assistant"
  Content content;
};

// InitializeParams is what a client sends in initialize; InitializeResult
// what the server answers.
struct InitializeParams {
  std::string protocol_version;
  json::Value capabilities = json::Object{};
  Implementation client_info;
  json::Object meta;
};

struct InitializeResult {
  std::string protocol_version;
  json::Value capabilities = json::Object{};
  Implementation server_info;
  std::string instructions;
  json::Object meta;
};

// CallToolParams and CallToolResult are the request and answer of
// tools/call; arguments are kept exactly as sent.
struct CallToolParams {
  std::string name;
  json::Value arguments;  // as sent; null when absent
  json::Object meta;
};

struct CallToolResult {
  std::vector<Content> content;
  std::optional<json::Value> structured_content;
  bool is_error = false;
  json::Object meta;
  json::Object extra;
};

// ReadResourceParams and ReadResourceResult: resources/read.
struct ReadResourceParams {
  std::string uri;
  json::Object meta;
};

struct ReadResourceResult {
  std::vector<ResourceContents> contents;
  json::Object meta;
  json::Object extra;
};

// GetPromptParams and GetPromptResult: prompts/get.
struct GetPromptParams {
  std::string name;
  std::map<std::string, std::string> arguments;
  json::Object meta;
};

struct GetPromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
  json::Object meta;
  json::Object extra;
};

// ListParams asks for one page of a list; the List*Result records carry
// the page and the cursor of the next one ("" on the last page).
struct ListParams {
  std::string cursor;
  json::Object meta;
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;
};
struct ListResourcesResult {
  std::vector<Resource> resources;
  std::string next_cursor;
};
struct ListResourceTemplatesResult {
  std::vector<ResourceTemplate> resource_templates;
  std::string next_cursor;
};
struct ListPromptsResult {
  std::vector<Prompt> prompts;
  std::string next_cursor;
};

// LoggingLevel orders the syslog levels of notifications/message.
enum class LoggingLevel { kDebug, kInfo, kNotice, kWarning, kError, kCritical, kAlert, kEmergency };
std::string_view LoggingLevelName(LoggingLevel level);
std::optional<LoggingLevel> ParseLoggingLevel(std::string_view name);

// LoggingMessageParams is the body of notifications/message.
struct LoggingMessageParams {
  LoggingLevel level = LoggingLevel::kInfo;
  std::string logger;
  json::Value data;
};

// Encode/Decode convert between a record and its JSON form.
json::Value Encode(const Content& v);
json::Value Encode(const ResourceContents& v);
json::Value Encode(const Icon& v);
json::Value Encode(const Implementation& v);
json::Value Encode(const ToolAnnotations& v);
json::Value Encode(const Tool& v);
json::Value Encode(const Resource& v);
json::Value Encode(const ResourceTemplate& v);
json::Value Encode(const PromptArgument& v);
json::Value Encode(const Prompt& v);
json::Value Encode(const PromptMessage& v);
json::Value Encode(const InitializeParams& v);
json::Value Encode(const InitializeResult& v);
json::Value Encode(const CallToolParams& v);
// Encode of an rvalue moves the arguments instead of copying them.
json::Value Encode(CallToolParams&& v);
json::Value Encode(const CallToolResult& v);  // "content" is always written, [] when empty
json::Value Encode(CallToolResult&& v);       // moves the content instead of copying it
json::Value Encode(const ReadResourceParams& v);
json::Value Encode(const ReadResourceResult& v);
json::Value Encode(const GetPromptParams& v);
json::Value Encode(const GetPromptResult& v);
json::Value Encode(const ListParams& v);
json::Value Encode(const ListToolsResult& v);
json::Value Encode(const ListResourcesResult& v);
json::Value Encode(const ListResourceTemplatesResult& v);
json::Value Encode(const ListPromptsResult& v);
json::Value Encode(const LoggingMessageParams& v);

base::Status Decode(const json::Value& j, Content* out);
base::Status Decode(const json::Value& j, ResourceContents* out);
base::Status Decode(const json::Value& j, Icon* out);
base::Status Decode(const json::Value& j, Implementation* out);
base::Status Decode(const json::Value& j, ToolAnnotations* out);
base::Status Decode(const json::Value& j, Tool* out);
base::Status Decode(const json::Value& j, Resource* out);
base::Status Decode(const json::Value& j, ResourceTemplate* out);
base::Status Decode(const json::Value& j, PromptArgument* out);
base::Status Decode(const json::Value& j, Prompt* out);
base::Status Decode(const json::Value& j, PromptMessage* out);
base::Status Decode(const json::Value& j, InitializeParams* out);
base::Status Decode(const json::Value& j, InitializeResult* out);
base::Status Decode(const json::Value& j, CallToolParams* out);
// Decode of an rvalue takes the arguments over instead of copying them.
base::Status Decode(json::Value&& j, CallToolParams* out);
base::Status Decode(const json::Value& j, CallToolResult* out);
base::Status Decode(const json::Value& j, ReadResourceParams* out);
base::Status Decode(const json::Value& j, ReadResourceResult* out);
base::Status Decode(const json::Value& j, GetPromptParams* out);
base::Status Decode(const json::Value& j, GetPromptResult* out);
base::Status Decode(const json::Value& j, ListParams* out);
base::Status Decode(const json::Value& j, ListToolsResult* out);
base::Status Decode(const json::Value& j, ListResourcesResult* out);
base::Status Decode(const json::Value& j, ListResourceTemplatesResult* out);
base::Status Decode(const json::Value& j, ListPromptsResult* out);
base::Status Decode(const json::Value& j, LoggingMessageParams* out);

}  // namespace orvik::mcp
