// Keeps the host library non-empty until its first unit lands.
namespace qv::detail { int HostPlaceholder() { return 0; } }
