(module
  (memory 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 64))
  (func $handle (export "handle") (param $p i32) (param $n i32) (result i64)
    (call $handle (local.get $p) (local.get $n))))
