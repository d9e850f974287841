// Keeps the net library non-empty until its first unit lands.
namespace qv::detail { int NetPlaceholder() { return 0; } }
