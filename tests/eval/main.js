// Top-level names that native evaluation must see after the first pump.
const mainAnswer = 42;
function mainGreeting(name) {
  return 'hello ' + name;
}
