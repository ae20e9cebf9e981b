;; Every bulk memory and table instruction, by the verb's one letter: "o"
;; runs them all and answers 30 bytes read back (fills, overlapping copies
;; both ways, also across megabytes, an init from a passive segment, and the
;; table after init, copy and fill, as the ids its entries answer); the
;; other letters each run one instruction out of bounds and trap.
(module
  (type $id (func (result i32)))
  (memory 192)
  (data (i32.const 200) "abcdef")
  (data (i32.const 300) "abcdef")
  (data $p "XYZ")
  (table $t 5 funcref)
  (elem $e func $one $two)
  (elem declare func $three)
  (func $one (result i32) (i32.const 1))
  (func $two (result i32) (i32.const 2))
  (func $three (result i32) (i32.const 3))
  (func (export "alloc") (param i32) (result i32) (i32.const 16))
  (func $out (param $i i32) (param $v i32) (i32.store8 (i32.add (i32.const 1024) (local.get $i)) (local.get $v)))
  (func $at (param $a i32) (result i32) (i32.load8_u (local.get $a)))
  (func $all (result i64)
    (memory.fill (i32.const 100) (i32.const 171) (i32.const 4))
    (call $out (i32.const 0) (call $at (i32.const 100)))
    (call $out (i32.const 1) (call $at (i32.const 103)))
    (call $out (i32.const 2) (call $at (i32.const 104)))
    ;; "abcdef" one up (from the back) and one down (from the front)
    (memory.copy (i32.const 201) (i32.const 200) (i32.const 5))
    (memory.copy (i32.const 300) (i32.const 301) (i32.const 5))
    (memory.copy (i32.const 1027) (i32.const 200) (i32.const 6))
    (memory.copy (i32.const 1033) (i32.const 300) (i32.const 6))
    (memory.init $p (i32.const 1039) (i32.const 1) (i32.const 2))
    (data.drop $p)
    (memory.init $p (i32.const 1039) (i32.const 0) (i32.const 0))
    ;; the table: one two one two three
    (table.init $t $e (i32.const 0) (i32.const 0) (i32.const 2))
    (table.copy $t $t (i32.const 2) (i32.const 0) (i32.const 2))
    (table.fill $t (i32.const 4) (ref.func $three) (i32.const 1))
    (call $out (i32.const 17) (call_indirect (type $id) (i32.const 0)))
    (call $out (i32.const 18) (call_indirect (type $id) (i32.const 1)))
    (call $out (i32.const 19) (call_indirect (type $id) (i32.const 2)))
    (call $out (i32.const 20) (call_indirect (type $id) (i32.const 3)))
    (call $out (i32.const 21) (call_indirect (type $id) (i32.const 4)))
    ;; 1 MiB each of 1, 2, 3 from 1 MiB on, two of them copied 1 MiB + 7 up
    (memory.fill (i32.const 1048576) (i32.const 1) (i32.const 1048576))
    (memory.fill (i32.const 2097152) (i32.const 2) (i32.const 1048576))
    (memory.fill (i32.const 3145728) (i32.const 3) (i32.const 1048576))
    (memory.copy (i32.const 2097159) (i32.const 1048576) (i32.const 2097152))
    (call $out (i32.const 22) (call $at (i32.const 2097158)))  ;; 2, below the copy
    (call $out (i32.const 23) (call $at (i32.const 3145734)))  ;; 1
    (call $out (i32.const 24) (call $at (i32.const 3145735)))  ;; 2
    (call $out (i32.const 25) (call $at (i32.const 4194310)))  ;; 2
    ;; 1 MiB each of 4, 5, 6 from 8 MiB on, two of them copied 1 MiB - 3 down
    (memory.fill (i32.const 8388608) (i32.const 4) (i32.const 1048576))
    (memory.fill (i32.const 9437184) (i32.const 5) (i32.const 1048576))
    (memory.fill (i32.const 10485760) (i32.const 6) (i32.const 1048576))
    (memory.copy (i32.const 8388608) (i32.const 9437181) (i32.const 2097152))
    (call $out (i32.const 26) (call $at (i32.const 8388610)))  ;; 4
    (call $out (i32.const 27) (call $at (i32.const 8388611)))  ;; 5
    (call $out (i32.const 28) (call $at (i32.const 9437186)))  ;; 5
    (call $out (i32.const 29) (call $at (i32.const 9437187)))  ;; 6
    (i64.or (i64.shl (i64.const 1024) (i64.const 32)) (i64.const 30)))
  (func (export "handle") (param $p i32) (param $len i32) (result i64)
    (local $verb i32)
    (local.set $verb (i32.load8_u (i32.add (local.get $p) (i32.const 9))))
    (if (i32.eq (local.get $verb) (i32.const 111)) (then (return (call $all))))  ;; o
    (if (i32.eq (local.get $verb) (i32.const 70))  ;; F
      (then (memory.fill (i32.const 12582911) (i32.const 0) (i32.const 2))))
    (if (i32.eq (local.get $verb) (i32.const 67))  ;; C
      (then (memory.copy (i32.const 0) (i32.const 12582911) (i32.const 2))))
    (if (i32.eq (local.get $verb) (i32.const 73))  ;; I
      (then (memory.init $p (i32.const 0) (i32.const 2) (i32.const 2))))
    (if (i32.eq (local.get $verb) (i32.const 68))  ;; D
      (then (data.drop $p) (memory.init $p (i32.const 0) (i32.const 0) (i32.const 1))))
    (if (i32.eq (local.get $verb) (i32.const 76))  ;; L
      (then (table.fill $t (i32.const 4) (ref.null func) (i32.const 2))))
    (if (i32.eq (local.get $verb) (i32.const 75))  ;; K
      (then (table.copy $t $t (i32.const 4) (i32.const 0) (i32.const 2))))
    (if (i32.eq (local.get $verb) (i32.const 74))  ;; J
      (then (table.init $t $e (i32.const 0) (i32.const 1) (i32.const 2))))
    (i64.const 0)))
