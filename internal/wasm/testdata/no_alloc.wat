(module
  (memory 1)
  (func (export "handle") (param i32 i32) (result i64) (i64.const 0)))
