// Placeholder so the library has a source while the server grows.
namespace http {}
