(module
  (memory 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 64))
  (func (export "handle") (param i32 i32) (result i64) (i64.const 0x0000fff0_00000100)))
