from pellam.service.vorrel import orbeck


def test_table_keys_and_constants():
    assert list(orbeck.INSTRUCTIONS) == [
        orbeck.UNCONDITIONAL_BRANCHING_INSTRUCTIONS,
        orbeck.CONDITIONAL_BRANCHING_INSTRUCTIONS,
        orbeck.BRANCH_WITH_LINK_INSTRUCTIONS,
        orbeck.RETURN_INSTRUCTIONS,
        orbeck.CONDITIONS,
    ]
    assert orbeck.BRANCH_WITH_LINK_INSTRUCTIONS == "BRANCH_WITH_LINK_INSTRUCTIONS"
    arch_keys = [orbeck.ARM, orbeck.AARCH64, orbeck.CORTEXM, orbeck.X86, orbeck.TRICORE]
    assert arch_keys == ["arm", "aarch64", "armcortexm", "x86", "tricore"]
    for lists in orbeck.INSTRUCTIONS.values():
        assert list(lists) == arch_keys


def test_lookups_by_category_then_architecture():
    table = orbeck.INSTRUCTIONS
    assert table[orbeck.RETURN_INSTRUCTIONS]["aarch64"] == ["retaa", "retab"]
    assert "call" in table[orbeck.BRANCH_WITH_LINK_INSTRUCTIONS]["tricore"]
    assert "j" not in table[orbeck.BRANCH_WITH_LINK_INSTRUCTIONS]["tricore"]
    assert len(table[orbeck.CONDITIONAL_BRANCHING_INSTRUCTIONS]["tricore"]) == 22
    for category in table:
        assert table[category]["arm"] == [] and table[category]["x86"] == []
