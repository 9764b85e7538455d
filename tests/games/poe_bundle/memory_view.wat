;; A module whose memory grows inside a function, once by a call and once by
;; the instruction itself; after each growth the function stores into the
;; first new page what it stored before plus one, and at the end it returns
;; the last stored value plus the page count. The bundle tests translate it
;; and give each function its local view of the memory, as the codec module
;; is built, and check that no growth is missed. Its two loads whose values
;; are dropped, one of 64 bits and one of 32, must still trap out of bounds
;; once the build has taken the register pin off the wide loads.
(module
  (memory (export "mem") 1 2048)
  (func $grow (param $pages i32) (result i32)
    (memory.grow (local.get $pages)))
  (func (export "run") (param $pages i32) (result i32)
    (local $old i32)
    (i32.store (i32.const 100) (i32.const 7))
    (local.set $old (call $grow (local.get $pages)))
    (if (i32.eq (local.get $old) (i32.const -1)) (then (return (i32.const -1))))
    (i32.store (i32.add (i32.mul (local.get $old) (i32.const 65536)) (i32.const 8))
      (i32.add (i32.load (i32.const 100)) (i32.const 1)))
    (local.set $old (memory.grow (local.get $pages)))
    (if (i32.eq (local.get $old) (i32.const -1)) (then (return (i32.const -2))))
    (i32.store (i32.add (i32.mul (local.get $old) (i32.const 65536)) (i32.const 8))
      (i32.add (i32.load (i32.const 100)) (i32.const 2)))
    (i32.add (i32.load (i32.add (i32.mul (local.get $old) (i32.const 65536)) (i32.const 8)))
      (memory.size)))
  (func (export "drop_load64") (param $at i32)
    (drop (i64.load (local.get $at))))
  (func (export "drop_load32") (param $at i32)
    (drop (i32.load (local.get $at)))))
