// Anchor of the test support library, which is otherwise headers and simulators added over time.
namespace tavrin::testing {}
