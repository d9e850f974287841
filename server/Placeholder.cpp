// Keeps the server library non-empty until its first unit lands.
namespace qv::detail { int ServerPlaceholder() { return 0; } }
