/*
 * Adapts a shared core::Aggregator to the GatewayAggregator, sync::ToolCatalogProvider and
 * sync::UpstreamServersProvider interfaces, so one object serves the front end, `start` and the
 * Hub sync. Most methods forward straight to the wrapped aggregator. A few translate at the
 * boundary: upstream-ready callbacks get a raw client pointer, Start and Stop drop the returned
 * status, UpstreamInfos copies records field by field, and AddUpstream unwraps core's result into
 * a Result. NewCoreAggregator creates one shared_mutex and hands it to both core and the wrapper,
 * so ConfigMutex returns the very lock core was built with. NewAggregator exposes the factory
 * through a mutable static reference.
 */
#include "src/core/aggregator.h"
#include "src/modes/cli/commands/gateway_aggregator.h"

namespace orvik::cli::commands {
namespace {

// CoreAggregator presents core's aggregator through the interfaces the
// front end and `start` use.
class CoreAggregator : public GatewayAggregator,
                       public sync::ToolCatalogProvider,
                       public sync::UpstreamServersProvider {
 public:
  // a is the aggregator every method forwards to. config_mu is kept only for ConfigMutex;
  // NewCoreAggregator passes the same lock core was given.
  CoreAggregator(std::shared_ptr<core::Aggregator> a, std::shared_ptr<std::shared_mutex> config_mu)
      : a_(std::move(a)), config_mu_(std::move(config_mu)) {}

  void SetPipeline(std::shared_ptr<pipeline::Pipeline> p) override { a_->SetPipeline(std::move(p)); }
  void SetAuthEventEmitter(std::shared_ptr<observability::EventRecorder> recorder) override {
    // Core takes an emitter rather than a recorder, so the front end's EventRecorder is wrapped in
    // core's emitter type first.
    a_->SetAuthEventEmitter(core::NewEventRecorderEmitter(std::move(recorder)));
  }
  void SetOnUpstreamReady(UpstreamReadyFunc fn) override {
    // fn is captured by value so the callback stays valid after this call returns. The lambda
    // narrows core's shared_ptr client to a raw pointer, so fn receives no ownership of the
    // client.
    a_->SetOnUpstreamReady([fn](const std::shared_ptr<core::UpstreamClient>& client, const std::vector<mcp::Tool>& tools,
                                const std::vector<mcp::Resource>& resources,
                                const std::vector<mcp::Prompt>& prompts) { fn(client.get(), tools, resources, prompts); });
  }
  void Start(const base::Context& ctx) override { base::IgnoreError(a_->Start(ctx)); }  // outcomes are states
  void Stop() override { base::IgnoreError(a_->Stop()); }                                  // always Ok
  std::vector<UpstreamInfo> UpstreamInfos() override {
    std::vector<UpstreamInfo> out;
    for (const auto& i : a_->UpstreamInfos()) {
      // Fields are copied by name from core's record. Any field of this UpstreamInfo not listed
      // here keeps its default value.
      out.push_back({.Name = i.Name,
                     .State = i.State,
                     .StateReason = i.StateReason,
                     .TransportType = i.TransportType,
                     .AuthMethod = i.AuthMethod,
                     .ToolCount = i.ToolCount});
    }
    return out;
  }

  base::Result<mcpfront::UpstreamClient*> AddUpstream(const base::Context& ctx, const std::string& name,
                                                      const config::UpstreamServer& entry) override {
    auto r = a_->AddUpstream(ctx, name, entry);
    // A core failure becomes the returned error. On success, the shared_ptr stays with core, and
    // the caller gets a raw pointer cast to the front end's client type.
    if (r.error) return *r.error;
    return static_cast<mcpfront::UpstreamClient*>(r.client.get());
  }

  // What the Hub sync reports.
  sync::ToolCatalogReport ToolCatalogSnapshot(const base::Context& ctx) override {
    return a_->ToolCatalogSnapshot(ctx);
  }
  std::vector<::orvik::sync::UpstreamSummary> UpstreamSummary() override { return a_->UpstreamSummary(); }

  std::vector<mcp::Tool> GetAllTools() override { return a_->GetAllTools(); }
  std::vector<mcp::Resource> GetAllResources() override { return a_->GetAllResources(); }
  std::vector<mcp::Prompt> GetAllPrompts() override { return a_->GetAllPrompts(); }
  mcpfront::UpstreamLists UpstreamCapabilities(const mcpfront::UpstreamClient* client) override {
    return a_->UpstreamCapabilities(client);
  }
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                             json::Value arguments) override {
    return a_->CallTool(ctx, name, std::move(arguments));
  }
  base::Result<mcp::ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) override {
    return a_->ReadResource(ctx, uri);
  }
  base::Result<mcp::GetPromptResult> GetPrompt(const base::Context& ctx, const std::string& name,
                                               const std::map<std::string, std::string>& arguments) override {
    return a_->GetPrompt(ctx, name, arguments);
  }
  // Unlike UpstreamInfos, this returns core's list as is, with no field copying.
  std::vector<mcpfront::UpstreamInfo> ConnectorInfos() override { return a_->UpstreamInfos(); }
  size_t UpstreamCount() override { return a_->UpstreamCount(); }
  bool HasHealthyUpstream(const std::string& name) override { return a_->HasHealthyUpstream(name); }
  base::Result<std::shared_ptr<mcpfront::UpstreamClient>> DisconnectUpstream(const base::Context& ctx,
                                                                            const std::string& name) override {
    return a_->DisconnectUpstream(ctx, name);
  }
  mcpfront::UpstreamResult ConnectUpstream(const base::Context& ctx, const std::string& name,
                                           const config::UpstreamServer& entry) override {
    // Makes the same core call as AddUpstream, but returns the whole result, shared client
    // included, without unwrapping it.
    return a_->AddUpstream(ctx, name, entry);
  }
  std::pair<std::string, base::Status> RetriggerOAuth(const base::Context& ctx, const std::string& name) override {
    return a_->RetriggerOAuth(ctx, name);
  }
  base::Result<std::string> StartUpstreamAuthorization(const base::Context& ctx, const std::string& name,
                                                       const config::UpstreamServer& entry) override {
    return a_->StartUpstreamAuthorization(ctx, name, entry);
  }
  // Returns the lock shared with core, so holders of this interface synchronise with core's own
  // use of the connector map.
  std::shared_ptr<std::shared_mutex> ConfigMutex() override { return config_mu_; }

 private:
  std::shared_ptr<core::Aggregator> a_;
  std::shared_ptr<std::shared_mutex> config_mu_;
};

}  // namespace

std::shared_ptr<GatewayAggregator> NewCoreAggregator(std::shared_ptr<config::Config> cfg) {
  // One lock for the aggregator and the management tools over the shared
  // connector map.
  auto mu = std::make_shared<std::shared_mutex>();
  // mu is made before either object, and both hold shared ownership of it. It lives as long as
  // whichever of them lives longer.
  return std::make_shared<CoreAggregator>(core::NewAggregator(std::move(cfg), mu), mu);
}

AggregatorFactory& NewAggregator() {
  // A function-local static, initialised once on the first call. Because the reference is
  // non-const, an assignment through it changes what later calls get.
  static AggregatorFactory make = NewCoreAggregator;
  return make;
}

}  // namespace orvik::cli::commands
