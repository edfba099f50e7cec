/*
 * Binds the office_convert command to office_to_pdf, with the queue and preview roots taken from
 * the invocation's state and an absent "force" read as false.
 */
#include "workspace/office/office_commands.h"

#include "workspace/office/office_convert.h"

namespace velmor::workspace {

void register_office_commands(app::Dispatcher& d) {
  d.set_body("office_convert", [](app::Invocation& inv) {
    auto pdf = office_to_pdf(*inv.state<OfficeQueue>(), *inv.state<PreviewRoots>(), inv.text("path"),
                             inv.opt_bool("force").value_or(false));
    if (!pdf.ok()) return app::Answer::fail(std::move(pdf).take_error());
    return app::Answer::ordered(nlohmann::ordered_json(*pdf));
  });
}

}  // namespace velmor::workspace
