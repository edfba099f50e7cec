/*
 * Binds the two scan commands to one shared DocgraphScans. docgraph_scan registers a flag, runs
 * the walk through the runtime's blocking call and answers with its report; docgraph_cancel raises
 * that flag from another invocation and answers whether a scan matched.
 */
#include "workspace/docs/docs_commands.h"

#include "app/i18n.h"
#include "workspace/docs/docgraph_scan.h"
#include "workspace/docs/docgraph_scans.h"

namespace velmor::workspace {

void register_docs_commands(app::Dispatcher& d) {
  d.set_body("docgraph_scan", [](app::Invocation& inv) {
    auto scans = inv.state<DocgraphScans>();
    const std::string key = inv.text("key");
    const std::string token = inv.text("token");
    const std::string root = inv.text("root");
    CancelFlag flag = scans->begin(key, token);
    try {
      auto result = inv.runtime().blocking([scans, key, root, flag]() -> Result<DocgraphReport> {
        // Owned by the walk itself, so the entry is dropped on return or throw.
        DocgraphScanGuard guard(scans, key, flag);
        return docgraph_scan_blocking(root, flag);
      });
      if (!result.ok()) return app::Answer::fail(result.error());
      // The walk is given just root and flag, so key and token are filled in here.
      result->key = key;
      result->token = token;
      return app::Answer::ordered(nlohmann::ordered_json(*result));
    } catch (const std::exception& e) {
      return app::Answer::fail(NativeError{"io", app::tr("native.error.scanFailed", {{"error", e.what()}})});
    } catch (...) {
      return app::Answer::fail(NativeError{"io", app::tr("native.error.scanFailed", {{"error", "unknown failure"}})});
    }
  });
  d.set_body("docgraph_cancel", [](app::Invocation& inv) {
    return app::Answer::json(inv.state<DocgraphScans>()->cancel(inv.text("key"), inv.opt_text("token")));
  });
}

}  // namespace velmor::workspace
