// Reads accessibility attributes of AT-SPI objects for the X11 backend: the
// helper's attribute names ("AXRole", "AXPosition", …) answered from
// AT-SPI calls, many at a time. With the bulk cache on, an application's
// whole cache (role, name, description, states, parent and child counts of
// every object) comes in one Cache.GetItems call and only extents, texts and
// values are asked per object, all sent together; without it an object's
// item comes with its extents, and the items of the children a batch lists
// are asked as soon as the list arrives, so a walk's next batch finds them
// and the application is not left idle between the two. A walk's items are
// read without what their lines cannot show (a named object's description,
// states and interfaces), asked later where an answer shows a line needs
// them; callers of item() get whole ones. A call that times out
// marks its application as not answering for the rest of this reader's life,
// so one walk costs at most about one timeout. A container with many
// children is read by index around what the walk can show (AtSpiReaderShown),
// and what an application's bulk cache costs is remembered for the life of
// the process (AtSpiReaderCache). One reader belongs to one thread; its
// connection is shared and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiUnits.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariantIter GVariantIter;
typedef struct _GVariant GVariant;

namespace vellora::x11 {

class CallChain;

namespace atspi {
inline constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* nullPath = "/org/a11y/atspi/null";
// The state set of a GetState answer ("au") as one bit mask.
std::uint64_t stateBits(GVariantIter* words);
// The object an "(so)" value names; empty for the null object.
Element reference(GVariant* so);
// The AtSpiReader::Interface bits of a GetInterfaces answer ("as").
unsigned interfaceBits(GVariantIter* names);

// What this process knows of an application's bulk cache (Cache.GetItems),
// kept per application on a bus for as long as the process lives; any
// thread. Until a walk has read an application, its size is unknown, and
// a toolkit may take many seconds to list every object of a large one
// (holding up every later call to it), so it is not asked then.
enum class BulkCache { unknown, usable, absent, tooLarge };
BulkCache bulkCache(GDBusConnection* bus, const std::string& service);
// `absent` and `tooLarge` stay; `usable` only replaces `unknown`.
void rememberBulkCache(GDBusConnection* bus, const std::string& service, BulkCache what);
}  // namespace atspi

class AtSpiReader final : public AxBatchReader {
 public:
  using TimeoutFor = std::function<int(const std::string& service)>;

  // What the reader needs beyond the bus to give extents in root pixels.
  class Places {
   public:
    virtual ~Places() = default;
    // The application's units (asked once per application, then cached).
    virtual Units unitsOf(const std::string& service) = 0;
    // The top-level X windows of the application's process, topmost first.
    virtual std::vector<XClient> clientsOf(const std::string& service) = 0;
    // A window of the application was matched at this scale.
    virtual void measuredScale(const std::string& service, double scale) = 0;
  };

  // `bus` (and `places`, when given) must outlive the reader. `useCache`:
  // fetch each application's bulk cache once, on its first read. Without
  // places, extents are passed on as the application gives them.
  AtSpiReader(GDBusConnection* bus, TimeoutFor timeoutFor, bool useCache, Places* places = nullptr);
  ~AtSpiReader() override;

  std::vector<std::vector<AxRead>> read(const std::vector<Element>& elements,
                                        const std::vector<std::string>& attributes) override;
  std::vector<std::vector<AxRead>> readShown(const std::vector<Element>& elements,
                                             const std::vector<std::string>& attributes,
                                             const std::vector<std::vector<Rect>>& shownWithin) override;

  // What one object is, as far as the tree needs to know.
  struct Item {
    std::uint32_t role = 0;
    std::uint64_t states = 0;
    std::string name;
    unsigned interfaces = 0;  // bits of Interface
    Element parent;
    int childCount = -1;
    int indexInParent = -1;
    // Read from the bulk cache, whose child counts some toolkits get wrong
    // (GTK 4 gives its application none).
    bool fromCache = false;
    unsigned missing = 0;  // parts not read yet (bits of Part)
  };
  // The parts of an item a walk reads only where its lines can need them:
  // a named object's line needs neither (its role name depends on its
  // states only for text), an unnamed one's value needs the interfaces,
  // and the states where the role's value is its checked state.
  enum Part : unsigned {
    statesPart = 1u << 0,
    interfacesPart = 1u << 1,
    allParts = statesPart | interfacesPart,
    valueParts = 1u << 2,  // what the value of an item of its role is read from
  };
  // The parts of `parts` an item of this role needs.
  static unsigned partsFor(std::uint32_t role, unsigned parts);
  enum Interface : unsigned {
    action = 1u << 0,
    component = 1u << 1,
    text = 1u << 2,
    value = 1u << 3,
    collection = 1u << 4,
    selection = 1u << 5,
  };

  // The item with at least `parts`, read on first need; nullptr when the
  // object does not answer.
  const Item* item(const Element& element, unsigned parts = allParts);
  bool isDead(const std::string& service) const { return dead_.count(service) > 0; }
  // The window holding an element: the ancestor just below the application.
  std::optional<Element> windowOf(const Element& element);
  std::vector<std::optional<std::vector<Element>>> childrenOf(const std::vector<Element>& elements);

  // An element's frame in root pixels from the extents it reported (in its
  // toolkit's units); none when its window cannot be placed on the X
  // server. A toplevel's frame is its X window's.
  std::optional<Rect> frameOf(const Element& element, const Rect& reported);
  // How a toplevel's extents convert; none when no X window shows it.
  // `reported`: its extents when the caller has them already.
  std::optional<Placement> placementOf(const Element& toplevel, std::optional<Rect> reported = std::nullopt);
  Units unitsOf(const std::string& service);

 private:
  // A container with more children than this is read by index around what
  // can be shown.
  static constexpr int largeChildCount = 256;
  static constexpr std::size_t aheadLimit = 4096;
  static std::string key(const Element& e) { return e.service + '\n' + e.path; }
  int timeout(const std::string& service) const;
  void fetchCaches(const std::vector<Element>& elements);
  // The children of a large container that can meet every rectangle of
  // `within`, read by index; none when its layout does not tell (then all
  // are listed). With `ahead`, what lies below each child that can be shown
  // is read ahead as soon as the child is placed.
  std::optional<std::vector<Element>> shownChildren(const Element& container, const Item& item,
                                                    const std::vector<Rect>& within, bool ahead);
  // Where along its children a scroll bar beside the container says the
  // view is, as an index; none without one.
  std::optional<int> scrolledTo(const Element& container, int count, bool horizontal);
  std::optional<Rect> frameBelowToplevel(const Element& element, const Rect& reported);
  // Reads the items of these objects with at least `parts`, and with
  // `withExtents` their extents too, together; what is known or being asked
  // already is not asked again.
  void fetchItems(const std::vector<Element>& elements, bool withExtents = false, unsigned parts = allParts);
  // `ready`, when given, runs for each element once its item and extents
  // are known (at once if they are), except where another call is asking.
  void askItems(CallChain& chain, const std::vector<Element>& elements, bool withExtents, unsigned parts,
                const std::function<void(const Element&)>& ready = {});
  // Asks the parts a known item lacks of `parts`.
  void askParts(CallChain& chain, const Element& element, unsigned parts);
  void keepExtents(const Element& element, const Reply& reply);
  // Reads ahead of a walk below these children of a shown element, on the
  // same chain: each child that can be shown within `within` (the
  // rectangles its own frame must meet) and holds a short list of children
  // has them listed and read in turn, so the walk's later batches find
  // them. Bounded by aheadLimit objects per reader.
  void readAhead(CallChain& chain, const std::vector<Element>& kids, const std::vector<Rect>& within);
  bool canBeShown(const Element& element, const std::vector<Rect>& within);
  void buildItem(const Element& element, Reply* answers, const bool* asked, const std::optional<Element>& parent);
  // Asks an object's description on the chain unless it is known or being
  // asked. A line shows it only where the name is empty, so an item is read
  // without it and it is asked with the item only then.
  void askDescription(CallChain& chain, const Element& element);
  // Records the outcome of a call: a timeout marks the service dead.
  bool settle(const Element& element, int result);
  bool isToplevel(const Element& element, const Item& item) const;
  std::string roleOf(const Element& element, const Item& item) const;
  AxRead focusedWindow(const Element& application);
  std::optional<Element> toplevelOf(const Element& element);
  void learnChildren(const Element& parent, const std::vector<Element>& kids);
  std::optional<double> scaleOf(const std::string& service);
  std::string label(const Element& element, const std::string& name);

  GDBusConnection* bus_;
  TimeoutFor timeoutFor_;
  bool useCache_;
  Places* places_;
  std::map<std::string, Units> units_;
  std::map<std::string, std::vector<XClient>> clients_;
  std::map<std::string, std::optional<Placement>> placements_;
  std::map<std::string, Element> toplevels_;  // learned while handing out children
  std::map<std::string, Element> parents_;    // likewise
  std::set<std::string> scaleAsked_;
  std::map<std::string, Item> items_;
  // Extents as the object reported them (in its toolkit's units), asked
  // beside its item; the call's outcome when it had none.
  struct Extents {
    CallResult result = CallResult::failed;
    bool unsupported = false;  // the object has no Component interface
    Rect rect;
  };
  std::map<std::string, Extents> extents_;
  std::map<std::string, std::string> descriptions_;    // as far as asked or cached
  std::map<std::string, AxRead> values_;               // as far as asked
  std::set<std::string> asking_;                       // items and extents whose calls are on their way
  std::map<std::string, std::vector<Element>> ahead_;  // children listed ahead of the walk
  std::size_t aheadCount_ = 0;
  std::map<std::string, std::vector<Element>> cachedChildren_;
  std::map<std::string, std::vector<Element>> listed_;  // GetChildren answers of this reader's life
  std::set<std::string> large_;                         // services with a container read by index
  std::set<std::string> cacheTried_;
  std::set<std::string> walked_;  // services this reader asked the bulk cache policy for
  std::set<std::string> dead_;
};

}  // namespace vellora::x11
