/*
 * Makes the verb that prints the exchange directory; arguments are refused before the lambda
 * exists.
 */
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/output.h"
#include "tools/ctl/verbs.h"

namespace tabbridge::ctl {

Verb dirVerb(const Args& args) {
  if (!args.empty()) return usageError("dir takes no arguments");
  return Verb([] {
    print(exchangeDirectory() + "\n");
    return 0;
  });
}

}  // namespace tabbridge::ctl
