(module
  (memory 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 64)))
